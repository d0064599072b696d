#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/entry.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
// The arguments as UTF-8, read from the wide command line: narrow argv is in
// the ANSI code page and loses every character outside it.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < n; ++i) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), bytes, nullptr, nullptr);
    s.resize(s.size() - 1);  // the terminating NUL
    out.push_back(std::move(s));
  }
  LocalFree(wide);
  return out;
}
#else
std::vector<std::string> utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int status = vortlin::runMain(static_cast<int>(args.size()), pointers.data());
  // Tasks of a service run may still be winding down: end without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
