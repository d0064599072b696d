#include "host/win32/elevated_open.h"

#include <sddl.h>
#include <shellapi.h>

#include <memory>
#include <vector>

#include "host/platform.h"
#include "host/win32/parent_process.h"
#include "host/win32/service_control.h"
#include "sys/win32/win_text.h"

namespace vortlin::win32 {

namespace {

constexpr std::size_t kMaxHandOff = 16384;
constexpr auto kHandOffLimit = std::chrono::seconds(60);

// A value of this process's token, or nullopt.
template <class T>
std::optional<T> tokenValue(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  T value{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, kind, &value, sizeof value, &size);
  CloseHandle(token);
  if (!ok) return std::nullopt;
  return value;
}

bool isElevated() {
  const auto elevation = tokenValue<TOKEN_ELEVATION>(TokenElevation);
  return elevation && elevation->TokenIsElevated != 0;
}

// "D:P(A;;GA;;;<this account>)": the pipe is this account's alone.
Result<std::wstring> ownAccountOnly() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(lastError());
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return fail(lastError());
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return fail(lastError());
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

// Waits for the pending operation of `ov` on `h` until `limit`; on time-out
// cancels it (and waits for the cancel, so `ov` may go). True when it ended
// by itself; `done` then holds its byte count and `error` its error (0 for
// none).
bool finish(HANDLE h, OVERLAPPED& ov, DWORD limitMs, DWORD& done, DWORD& error) {
  if (WaitForSingleObject(ov.hEvent, limitMs) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &done, TRUE);
    return false;
  }
  error = GetOverlappedResult(h, &ov, &done, FALSE) ? 0 : GetLastError();
  return true;
}

}  // namespace

bool mayElevate() {
  const auto type = tokenValue<TOKEN_ELEVATION_TYPE>(TokenElevationType);
  return type && *type == TokenElevationTypeLimited;
}

std::wstring HandOffPipe::nameFor(DWORD pid) { return L"\\\\.\\pipe\\VortlinLinksAgent-open-" + std::to_wstring(pid); }

HandOffPipe::HandOffPipe(HANDLE pipe, HANDLE connected) : pipe_(pipe), connected_(connected) {
  connect_->hEvent = connected_;
}

HandOffPipe::HandOffPipe(HandOffPipe&& other) noexcept
    : pipe_(other.pipe_), connected_(other.connected_), connect_(std::move(other.connect_)) {
  other.pipe_ = INVALID_HANDLE_VALUE;
  other.connected_ = nullptr;
}

HandOffPipe::~HandOffPipe() {
  if (pipe_ != INVALID_HANDLE_VALUE) {
    DWORD ignored = 0;
    CancelIoEx(pipe_, connect_.get());
    GetOverlappedResult(pipe_, connect_.get(), &ignored, TRUE);
    CloseHandle(pipe_);
  }
  if (connected_) CloseHandle(connected_);
}

Result<HandOffPipe> HandOffPipe::listen() {
  auto sddl = ownAccountOnly();
  if (!sddl) return fail(sddl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(lastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  HANDLE pipe = CreateNamedPipeW(nameFor(GetCurrentProcessId()).c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                 static_cast<DWORD>(kMaxHandOff), 0, &attributes);
  const DWORD made = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(sd);
  if (pipe == INVALID_HANDLE_VALUE) return fail(errorFromCode(made));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) {
    const Error e = lastError();
    CloseHandle(pipe);
    return fail(e);
  }
  HandOffPipe out(pipe, event);
  if (!ConnectNamedPipe(pipe, out.connect_.get())) {
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) {
      SetEvent(event);
    } else if (e != ERROR_IO_PENDING) {
      return fail(errorFromCode(e));
    }
  }
  return out;
}

Result<std::string> HandOffPipe::receive(HANDLE writer, std::chrono::milliseconds limit) {
  const DWORD limitMs = static_cast<DWORD>(limit.count());
  HANDLE waits[] = {connected_, writer};
  const DWORD woke = WaitForMultipleObjects(writer ? 2 : 1, waits, FALSE, limitMs);
  if (woke != WAIT_OBJECT_0) return fail("la copia elevada no entregó ningún enlace");

  std::string text;
  char buffer[1024];
  OVERLAPPED read{};
  read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!read.hEvent) return fail(lastError());
  std::unique_ptr<void, decltype(&CloseHandle)> event(read.hEvent, &CloseHandle);
  const ULONGLONG deadline = GetTickCount64() + limitMs;
  for (;;) {
    ResetEvent(read.hEvent);
    DWORD got = 0;
    DWORD error = 0;
    if (!ReadFile(pipe_, buffer, sizeof buffer, nullptr, &read)) error = GetLastError();
    if (error == 0 || error == ERROR_IO_PENDING) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline || !finish(pipe_, read, static_cast<DWORD>(deadline - now), got, error)) {
        return fail("la copia elevada no entregó ningún enlace");
      }
    }
    if (error == ERROR_BROKEN_PIPE) return text;  // the writer is done
    if (error != 0 && error != ERROR_MORE_DATA) return fail(errorFromCode(error));
    text.append(buffer, got);
    if (text.size() > kMaxHandOff) return fail("la copia elevada entregó demasiado");
  }
}

bool sendToHandOffPipe(DWORD serverPid, const std::string& text) {
  HANDLE pipe = CreateFileW(HandOffPipe::nameFor(serverPid).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  ULONG server = 0;
  bool sent = GetNamedPipeServerProcessId(pipe, &server) && server == serverPid;
  std::size_t done = 0;
  while (sent && done < text.size()) {
    DWORD wrote = 0;
    sent = WriteFile(pipe, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr) && wrote > 0;
    done += wrote;
  }
  CloseHandle(pipe);
  return sent;
}

bool handToWaitingOpen(const std::string& text) {
  if (!isElevated()) return false;
  const DWORD parent = parentProcessId();
  return parent != 0 && sendToHandOffPipe(parent, text);
}

Result<std::string> runElevatedOpen(const std::string& configPath) {
  auto pipe = HandOffPipe::listen();
  if (!pipe) return fail(pipe.error());
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  const std::wstring file = widen(*exe);
  const std::wstring parameters = joinCommandLine({L"-config", widen(configPath), L"open"});
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD e = GetLastError();
    if (e == ERROR_CANCELLED) return fail("no se confirmó la elevación");
    return fail(errorFromCode(e));
  }
  auto text = pipe->receive(info.hProcess, kHandOffLimit);
  if (info.hProcess) CloseHandle(info.hProcess);
  return text;
}

}  // namespace vortlin::win32
