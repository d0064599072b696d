/*
 * Takes the arguments as UTF-8 from the process's UTF-16 command line; argv is the fallback when
 * that line cannot be split.
 */
#include "sys/arguments.h"

#include <windows.h>
#include <shellapi.h>

namespace vortlin::sys {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < n; ++i) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // A failed conversion takes size 1, so that the resize below gives an empty string instead of
    // wrapping below zero.
    std::string s(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), bytes, nullptr, nullptr);
    s.resize(s.size() - 1);  // the terminating NUL
    out.push_back(std::move(s));
  }
  LocalFree(wide);
  return out;
}

}  // namespace vortlin::sys
