// Windows side of host/platform.h: the service dispatcher, the management
// commands, `open` and the desktop's URL handler.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "host/open_command.h"
#include "host/platform.h"
#include "host/service_handler.h"
#include "host/win32/elevated_open.h"
#include "host/win32/parent_process.h"
#include "host/win32/service_control.h"
#include "sys/win32/win_text.h"

namespace vortlin::platform {
namespace {

// Writes one line to standard output (or `stream`): as UTF-16 to a console,
// so that the system's message texts show right in any code page, else as
// UTF-8 bytes.
void printLine(const std::string& text, DWORD stream = STD_OUTPUT_HANDLE) {
  HANDLE out = GetStdHandle(stream);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    std::wstring wide = win32::widen(text + "\n");
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  FILE* file = stream == STD_ERROR_HANDLE ? stderr : stdout;
  std::fputs((text + "\n").c_str(), file);
  std::fflush(file);
}

int report(const Result<>& result, std::string_view success) {
  if (!result) {
    printLine("ERROR: " + result.error().message());
    return 1;
  }
  printLine(std::string(success));
  return 0;
}

// The page, logged in when the admin key can be read (see open_command.h).
// An elevated `open` started by another one only hands its result over; an
// administrator whose token UAC filters gets that elevated copy after one
// confirmation (see elevated_open.h). The browser always runs as the one who
// ran `open` first. Between the copies the result travels as two lines: the
// line to print and the address.
int openAdminPage(const std::string& configPath) {
  OpenPlan plan = planOpen(configPath);
  if (win32::handToWaitingOpen(plan.line + "\n" + plan.url)) return 0;
  if (plan.outcome == OpenPlan::Outcome::KeyUnreadable && win32::mayElevate()) {
    auto elevated = win32::runElevatedOpen(configPath);
    const std::size_t split = elevated ? elevated->find('\n') : std::string::npos;
    if (split != std::string::npos) {
      plan.line = elevated->substr(0, split);
      plan.url = elevated->substr(split + 1);
    } else {
      plan.line =
          readOnlyLine(plan.outcome,
                       elevated ? "la copia elevada no entregó ningún enlace" : elevated.error().message(), plan.url);
    }
  }
  openURL(plan.url);
  printLine(plan.line);
  return 0;
}

// ---- the service run ----------------------------------------------------

// Reports to the service control manager and remembers the last status for
// change requests. report() runs on the Execute thread, last() on the
// dispatcher's control-handler thread.
class ScmDispatcher : public service::ServiceDispatcher {
 public:
  void attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }

  void report(const service::Status& status) override {
    {
      std::lock_guard lock(mu_);
      last_ = status;
    }
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.accepts;
    s.dwWin32ExitCode = status.win32ExitCode;
    s.dwServiceSpecificExitCode = 0;
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHint;
    SetServiceStatus(handle_, &s);
  }

  service::Status last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  SERVICE_STATUS_HANDLE handle_ = nullptr;  // set before the first report
  std::mutex mu_;
  service::Status last_;  // guarded by mu_
};

// What ServiceMain needs; the dispatcher gives it no context of its own.
// Set once before StartServiceCtrlDispatcherW, never freed (the process ends
// with the dispatcher, and a late control must still find it).
struct ServiceRun {
  std::string configPath;
  ScmDispatcher dispatcher;
  std::shared_ptr<service::ServiceInbox> inbox = std::make_shared<service::ServiceInbox>();
};
ServiceRun* currentRun = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void* context) {
  auto* run = static_cast<ServiceRun*>(context);
  run->inbox->postChange(service::ChangeRequest{control, run->dispatcher.last()});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  ServiceRun* run = currentRun;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(win32::agentService.name, controlHandler, run);
  if (!handle) return;
  run->dispatcher.attach(handle);
  service::runServiceHandler(run->dispatcher, run->inbox, service::agentRunRoutine(run->configPath));
}

}  // namespace

bool startedByServiceManager() {
  // The service control manager starts services as its own children, in
  // session 0. Anything that cannot be told means "no".
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0) return false;
  return _wcsicmp(win32::processImageName(win32::parentProcessId()).c_str(), L"services.exe") == 0;
}

void runAsService(const std::string& configPath) {
  static ServiceRun run;
  run.configPath = configPath;
  currentRun = &run;
  std::wstring name = win32::agentService.name;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Fails at once when no service control manager started the process; that
  // is not reported.
  if (!StartServiceCtrlDispatcherW(table)) return;
  // The service has reported that it stopped: the process ends now, without
  // the static destructors that returning from main would run. Threads the
  // stop let go of (a connection's I/O thread, transfers still ending) may
  // still be running, and destroying what they use under them crashed the
  // process on its way out; under Wine the debugger that a crash starts then
  // kept it alive, holding the program file and the service's registration,
  // so that an uninstall left the service behind. Log lines are already
  // written: each is flushed as it is logged. The exit code is the one the
  // stopped state reported (recorded before it was reported, and the
  // dispatcher returns only after that report).
  ExitProcess(run.dispatcher.last().win32ExitCode);
}

int handlePlatformCommand(const std::string& command, const std::string& configPath) {
  if (command == "install") {
    Result<std::string> installed = win32::installService(configPath);
    // The warning goes to standard error: standard output keeps its one line.
    if (installed && !installed->empty()) printLine("AVISO: " + *installed, STD_ERROR_HANDLE);
    return report(installed ? Result<>() : fail(installed.error()), "Servicio Vortlin Links instalado.");
  }
  if (command == "uninstall") return report(win32::uninstallService(), "Servicio Vortlin Links eliminado.");
  if (command == "start") return report(win32::controlService(true), "Servicio iniciado.");
  if (command == "stop") return report(win32::controlService(false), "Servicio detenido.");
  if (command == "open") return openAdminPage(configPath);
  printLine("ERROR: comando desconocido: " + command);
  return 1;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win32::lastError());
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: try with more room
  }
}

Result<std::string> serviceDefinition() { return win32::describeService(); }

std::string operatingSystem() {
  // The registry's product name, and the version the kernel reports (the
  // compatibility layer hides the real one from GetVersionEx).
  std::string name = "Windows";
  wchar_t product[256] = {};
  DWORD size = sizeof product;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                   RRF_RT_REG_SZ, nullptr, product, &size) == ERROR_SUCCESS) {
    name = win32::narrow(product);
  }
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto rtlGetVersion =
      ntdll != nullptr
          ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
          : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (rtlGetVersion != nullptr && rtlGetVersion(&v) == 0) {
    name += ", versión " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
            " (compilación " + std::to_string(v.dwBuildNumber) + ")";
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  name += info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? ", x64" : "";
  return name;
}

UTF8Console::UTF8Console() : previous_(GetConsoleOutputCP()) {
  if (previous_ != 0 && previous_ != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
}

UTF8Console::~UTF8Console() {
  std::fflush(stdout);
  if (previous_ != 0 && previous_ != CP_UTF8) SetConsoleOutputCP(previous_);
}

void openURL(const std::string& url) {
  std::wstring commandLine = win32::joinCommandLine({L"rundll32", L"url.dll,FileProtocolHandler", win32::widen(url)});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace vortlin::platform
