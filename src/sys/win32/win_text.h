// Text at the Win32 boundary: UTF-8 inside the program, UTF-16 for the W
// functions, and the system's message text for Windows error codes.
// Stateless; safe from any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::win32 {

// Invalid sequences become U+FFFD in either direction.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for `code`: US English when the system has it, else the
// system's language; the final line break removed. "winapi error #<code>"
// when the system has no text for it.
std::string errorText(DWORD code);

// An Error with errorText(code).
Error errorFromCode(DWORD code);
// An Error with errorText(GetLastError()). Call right after the failing call.
Error lastError();

}  // namespace vortlin::win32
