#include "sys/win32/win_text.h"

namespace vortlin::win32 {

std::wstring widen(std::string_view utf8) {
  // The API treats a length of 0 as an error, so empty text returns early. With an explicit length
  // no NUL is counted: "ab" gives 2.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

// FormatMessageW in one language; empty when the system has no such text.
std::wstring systemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, which LocalFree releases.
  // IGNORE_INSERTS leaves marks such as %1 in place, since no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n > 0 && buffer) text.assign(buffer, n);
  if (buffer) LocalFree(buffer);
  return text;
}

}  // namespace

std::string errorText(DWORD code) {
  std::wstring text = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = systemMessage(code, GetSystemDefaultLangID());
  // Only the final line break goes; the text is otherwise the system's.
  if (text.ends_with(L"\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with(L"\n")) {
    text.resize(text.size() - 1);
  }
  // Tested after trimming, so that a message made of a line break alone also gives the number.
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return narrow(text);
}

Error errorFromCode(DWORD code) { return Error(errorText(code)); }

Error lastError() { return errorFromCode(GetLastError()); }

}  // namespace vortlin::win32
