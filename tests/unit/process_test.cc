/*
 * Runs real programs through posix::runProgram and checks the success or the error message for
 * each way they can end.
 */
#include "host/posix/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vortlin {
namespace {

struct ProgramCase {
  const char* label;
  std::vector<std::string> argv;
  bool ok;
  std::string message;
};

class RunProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RunProgram, ReportsHowTheProgramEnded) {
  const ProgramCase& c = GetParam();
  Result<> r = posix::runProgram(c.argv);
  EXPECT_EQ(r.has_value(), c.ok);
  // The message is compared only on failure, so the one in the Success row is not used.
  if (!r) {
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Text on standard error becomes the message, with blank lines dropped and the rest joined by
// spaces. Without such text, the message is the command line plus the exit status or signal.
// Labels become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunProgram,
    ::testing::Values(
        ProgramCase{"Success", {"sh", "-c", "echo ignored; echo also ignored >&2"}, true, ""},
        ProgramCase{"StandardErrorOnOneLine",
                    {"sh", "-c", "echo out; printf 'Failed to enable unit.\\n  \\nSee logs.\\n' >&2; exit 1"},
                    false,
                    "Failed to enable unit. See logs."},
        ProgramCase{"ExitStatusWhenSilent", {"sh", "-c", "exit 3"}, false, "sh -c exit 3: exit status 3"},
        ProgramCase{"Signal", {"sh", "-c", "kill -KILL $$"}, false, "sh -c kill -KILL $$: signal: Killed"},
        ProgramCase{"NotFound",
                    {"/nonexistent/systemctl", "start"},
                    false,
                    "exec /nonexistent/systemctl: No such file or directory"}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vortlin
