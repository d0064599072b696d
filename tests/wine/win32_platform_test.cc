// The Win32 layer's pure parts, checked against the real system functions
// (CommandLineToArgvW, FormatMessageW) of Windows or Wine.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/platform.h"
#include "host/win32/service_control.h"
#include "sys/win32/win_text.h"

namespace vortlin::win32 {
namespace {

// What CommandLineToArgvW makes of a whole command line.
std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int argc = 0;
  // The pointer array and its strings are one block: the strings are copied out first, then a
  // single LocalFree releases it. A null result returns an empty vector, which the caller's count
  // check catches.
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

TEST(QuoteArgument, EveryElementReadsBackUnchangedThroughCommandLineToArgvW) {
  // Backslashes are literal unless a quote follows them, so the cases put them before a quote, at
  // the end and, with a blank, before the closing quote that quoting adds.
  const std::vector<std::wstring> cases = {
      L"plain",
      L"C:\\Program Files\\Vortlin\\vortlin-links-agent.exe",
      L"tab\there",
      L"",
      L"say \"hi\"",
      L"a\"b",
      L"a\\\"b",
      L"trailing\\",
      L"blank and trailing\\",
      L"blank and two trailing\\\\",
      L"\\\\server\\share\\config.json",
      L"\"",
      L"\\",
      L"T\u00fanel con \u00f1",
  };
  for (const std::wstring& arg : cases) {
    // The program name is the first element; CommandLineToArgvW reads it by
    // simpler rules, so the element under test goes second and third.
    std::vector<std::wstring> argv = splitCommandLine(joinCommandLine({L"prog.exe", arg, arg}));
    // A quoting slip can split or join elements, so the count is asserted before the indexing
    // below. The middle copy also shows whether a trailing backslash swallows the closing quote
    // and runs into its neighbour.
    ASSERT_EQ(argv.size(), 3u) << narrow(quoteArgument(arg));
    EXPECT_EQ(argv[1], arg) << narrow(quoteArgument(arg));
    EXPECT_EQ(argv[2], arg) << narrow(quoteArgument(arg));
  }
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"service", L"service"},
      {L"C:\\dir\\a.exe", L"C:\\dir\\a.exe"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\"b", L"a\\\"b"},
      {L"a b\\", L"\"a b\\\\\""},
      {L"x\\\\\"y", L"x\\\\\\\\\\\"y"},
  };
  // In the last row two backslashes stand before a quote: they are doubled to four and a fifth
  // escapes the quote, with no surrounding quotes since there is no blank. In "a b\" the final
  // backslash is doubled because the closing quote follows it.
  for (const Case& c : cases) EXPECT_EQ(quoteArgument(c.in), c.out) << narrow(c.in);
}

TEST(ServiceCommandLine, PathWithBlankIsQuotedAndConfigFollowsServiceWord) {
  // The configuration path has no blank and so stays unquoted.
  EXPECT_EQ(serviceCommandLine(L"C:\\Program Files\\VL\\agent.exe", L"C:\\ProgramData\\VortlinLinks\\config.json"),
            L"\"C:\\Program Files\\VL\\agent.exe\" service -config C:\\ProgramData\\VortlinLinks\\config.json");
}

TEST(ErrorText, SystemTextWithoutFinalLineBreak) {
  std::string text = errorText(ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_FALSE(text.empty());
  // This is the wording of the numeric fallback, so its absence shows that the text came from the
  // system.
  EXPECT_EQ(text.find("winapi error"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n') << text;
  EXPECT_NE(text.back(), '\r') << text;
}

TEST(ErrorText, CodeWithoutSystemTextFallsBackToItsNumber) {
  // Customer-defined codes (bit 29) never have a system text.
  const DWORD code = 0x20001234;
  // The number is printed in decimal, here 536875572.
  EXPECT_EQ(errorText(code), "winapi error #" + std::to_string(code));
}

TEST(Text, Utf8AndUtf16RoundTrip) {
  // Characters of two, three and four UTF-8 bytes; the last needs a surrogate pair in UTF-16.
  const std::string text = "T\xc3\xbanel \xe2\x82\xac \xf0\x9f\x98\x80";
  EXPECT_EQ(widen(text), L"T\u00fanel \u20ac \U0001F600");
  EXPECT_EQ(narrow(widen(text)), text);
}

TEST(ExecutablePath, IsTheRunningProgram) {
  Result<std::string> path = platform::executablePath();
  ASSERT_TRUE(path) << path.error().message();
  // Tied to the file name of the test program: renaming that program breaks this check.
  EXPECT_TRUE(path->ends_with("win32_unit_tests.exe")) << *path;
  EXPECT_NE(GetFileAttributesW(widen(*path).c_str()), INVALID_FILE_ATTRIBUTES) << *path;
}

TEST(StartedByServiceManager, NoWhenStartedOutsideTheServiceManager) {
  // Holds as long as the test program itself is not run as a service.
  EXPECT_FALSE(platform::startedByServiceManager());
}

}  // namespace
}  // namespace vortlin::win32
