// Entry of win32_unit_tests.exe. Besides running the tests, it answers
// "--error-text=CODE" with the system's text for a Windows error code as
// the agent prints it, so that the Wine tests can expect the texts of the
// system they run on (Wine's differ from Windows').
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "sys/win32/win_text.h"

int main(int argc, char** argv) {
  constexpr const char* flag = "--error-text=";
  if (argc == 2 && std::strncmp(argv[1], flag, std::strlen(flag)) == 0) {
    const unsigned long code = std::strtoul(argv[1] + std::strlen(flag), nullptr, 10);
    std::fputs((vortlin::win32::errorText(code) + "\n").c_str(), stdout);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
