/*
 * Feeds argument lists to the command line parser and checks what comes back: either a command
 * with its options, or an exit status with text on one of two streams. Two parameterized suites
 * cover these outcomes for the general grammar, and table-driven tests cover the options of
 * diagnose. Each goes through one helper, which supplies the same program name and default path
 * and captures both streams. The last tests compare the usage text itself, which the exit suite
 * also expects after each message of status 2.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/command_line.h"

namespace vortlin {
namespace {

const std::string kDefault = "/pd/VortlinLinks/config.json";
const std::string kVersion = "Vortlin Links Agent v0.6.2\n";

struct Outcome {
  ParsedCommandLine parsed;
  std::string out;
  std::string err;
};

// Runs the parser on streams of its own and takes their text once it has returned, so each case
// sees only what its own call wrote.
Outcome parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome o{parseCommandLine("agent", args, kDefault, out, err), "", ""};
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A case in which parsing must end without an exit status; configPath is the value expected after
// the default and all used options have been applied.
struct RunCase {
  const char* label;
  std::vector<std::string> args;
  std::string command;
  std::string configPath;
};

class CommandLineRuns : public ::testing::TestWithParam<RunCase> {};

// Both streams must stay empty, because a command line that is accepted prints nothing.
TEST_P(CommandLineRuns, PicksCommandAndConfigPath) {
  const RunCase& c = GetParam();
  Outcome o = parse(c.args);
  EXPECT_FALSE(o.parsed.exitStatus.has_value()) << o.err;
  EXPECT_EQ(o.parsed.line.command, c.command);
  EXPECT_EQ(o.parsed.line.configPath, c.configPath);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

// The word decides whether parsing goes on. After service it resumes, so -config /a SERVICE
// --config=/b ends with /b; after install or start the rest is ignored, and the default path
// stays. An option that needs a value takes the next argument whatever it looks like, so -config
// -version gives the path "-version". The labels become test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CommandLineRuns,
    ::testing::Values(RunCase{"NoArguments", {}, "run", kDefault},
                      RunCase{"OneDashNextArgument", {"-config", "/a.json"}, "run", "/a.json"},
                      RunCase{"TwoDashesEquals", {"--config=/b.json", "run"}, "run", "/b.json"},
                      RunCase{"EqualsMayBeEmpty", {"-config="}, "run", ""},
                      RunCase{"ValueMayLookLikeAnOption", {"-config", "-version"}, "run", "-version"},
                      RunCase{"LastOneWins", {"-config", "/1", "-config=/2"}, "run", "/2"},
                      RunCase{"DoubleDashEndsOptions", {"--", "-config", "/x"}, "-config", kDefault},
                      RunCase{"SingleDashIsACommandWord", {"-", "-config", "/x"}, "-", kDefault},
                      RunCase{"CommandIsLowerCased", {"INSTALL"}, "install", kDefault},
                      RunCase{"MixedCase", {"Install", "extra", "words"}, "install", kDefault},
                      RunCase{"NonAsciiCapitalsLowerCased", {"\xC4\xB0NSTALL"}, "install", kDefault},  // U+0130
                      RunCase{"UnknownWordKept", {"foo"}, "foo", kDefault},
                      RunCase{"OptionsAfterInstallIgnored", {"install", "-config", "/x"}, "install", kDefault},
                      RunCase{"VersionAfterCommandIgnored", {"start", "-version"}, "start", kDefault},
                      RunCase{"OptionsAfterServiceUsed", {"service", "-config", "/svc.json"}, "service", "/svc.json"},
                      RunCase{"ServiceAfterOptions", {"-config", "/a", "SERVICE", "--config=/b"}, "service", "/b"},
                      RunCase{"ServiceStopsAtNonOption", {"service", "x", "-config", "/b"}, "service", kDefault},
                      RunCase{"ServiceDoubleDash", {"service", "--", "-config", "/b"}, "service", kDefault}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.label); });

// A case in which parsing must end the program. The texts tell the two streams apart: version goes
// to out, while help and errors go to err.
struct ExitCase {
  const char* label;
  std::vector<std::string> args;
  int status;
  std::string out;           // exact
  std::string errFirstLine;  // exact first line of err; "" when err must be empty
};

class CommandLineExits : public ::testing::TestWithParam<ExitCase> {};

// The status is asserted before it is dereferenced, since reading an empty optional is undefined.
TEST_P(CommandLineExits, EndsWithStatusAndText) {
  const ExitCase& c = GetParam();
  Outcome o = parse(c.args);
  ASSERT_TRUE(o.parsed.exitStatus.has_value());
  EXPECT_EQ(*o.parsed.exitStatus, c.status);
  EXPECT_EQ(o.out, c.out);
  if (c.errFirstLine.empty()) {
    EXPECT_EQ(o.err, "");
  } else {
    // Without a newline in err, find gives npos and substr takes the whole text, so a one-line
    // message is compared too.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.errFirstLine);
  }
  if (c.status == 2) {
    // The message is followed by the usage.
    EXPECT_EQ(o.err, c.errFirstLine + "\n" + usageText("agent", kDefault));
  }
}

// The first argument that settles the outcome wins: -version -bogus prints the version with status
// 0, while -bogus -version fails with status 2. Help also counts as success, although its text
// goes to err. Messages name an undefined option with one dash and without its value, so --x=1 is
// reported as -x, but a syntax error quotes the argument as it was typed.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CommandLineExits,
    ::testing::Values(
        ExitCase{"Version", {"-version"}, 0, kVersion, ""},
        ExitCase{"VersionTwoDashes", {"--version"}, 0, kVersion, ""},
        ExitCase{"VersionFalseStillActs", {"-version=false"}, 0, kVersion, ""},
        ExitCase{"VersionBeforeCommand", {"-version", "install"}, 0, kVersion, ""},
        ExitCase{"VersionStopsParsing", {"-version", "-bogus"}, 0, kVersion, ""},
        ExitCase{"VersionAfterService", {"service", "-version"}, 0, kVersion, ""},
        ExitCase{"ErrorBeforeVersion", {"-bogus", "-version"}, 2, "", "flag provided but not defined: -bogus"},
        ExitCase{"HelpShort", {"-h"}, 0, "", "Usage of agent:"},
        ExitCase{"HelpLong", {"-help"}, 0, "", "Usage of agent:"},
        ExitCase{"HelpTwoDashes", {"--help"}, 0, "", "Usage of agent:"},
        ExitCase{"Undefined", {"-verbose"}, 2, "", "flag provided but not defined: -verbose"},
        ExitCase{"UndefinedWithValue", {"--x=1"}, 2, "", "flag provided but not defined: -x"},
        ExitCase{"MissingValue", {"-config"}, 2, "", "flag needs an argument: -config"},
        ExitCase{"MissingValueAfterService", {"service", "-config"}, 2, "", "flag needs an argument: -config"},
        ExitCase{"ThreeDashes", {"---config"}, 2, "", "bad flag syntax: ---config"},
        ExitCase{"EmptyName", {"-=x"}, 2, "", "bad flag syntax: -=x"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.label); });

// diagnose takes options after its word: its own and `config`; before the
// word they are no options at all.
TEST(CommandLineDiagnose, TakesItsOwnOptionsAfterTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string bundle;
    std::string config;
  } cases[] = {
      {{"diagnose"}, false, "", kDefault},
      {{"DIAGNOSE", "-json"}, true, "", kDefault},
      {{"diagnose", "--json=false"}, false, "", kDefault},
      {{"diagnose", "-bundle", "/tmp/b.zip", "-json"}, true, "/tmp/b.zip", kDefault},
      {{"diagnose", "-bundle=soporte.zip"}, false, "soporte.zip", kDefault},
      {{"-config", "/a.json", "diagnose", "-config", "/b.json"}, false, "", "/b.json"},
      {{"diagnose", "extra", "-json"}, false, "", kDefault},
  };
  // Parsing after diagnose stops at the first word that is no option: in diagnose extra -json the
  // last argument is never reached, and json stays false. A path given after the word replaces one
  // given before it, as /b.json does with /a.json.
  for (const auto& c : cases) {
    Outcome o = parse(c.args);
    EXPECT_FALSE(o.parsed.exitStatus.has_value()) << o.err;
    EXPECT_EQ(o.parsed.line.command, "diagnose");
    EXPECT_EQ(o.parsed.line.json, c.json) << c.args.back();
    EXPECT_EQ(o.parsed.line.bundlePath, c.bundle) << c.args.back();
    EXPECT_EQ(o.parsed.line.configPath, c.config) << c.args.back();
  }
}

// The same option can be refused or ignored depending on where it stands: -json before diagnose is
// undefined, after run it is not looked at, and after service it is undefined again. -version is
// refused after diagnose although it works after service.
TEST(CommandLineDiagnose, RefusesWhatItDoesNotTake) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-json", "diagnose"}, "flag provided but not defined: -json"},
      {{"run", "-json"}, ""},  // after another word: not parsed at all
      {{"diagnose", "-bundle"}, "flag needs an argument: -bundle"},
      {{"diagnose", "-json=quizá"}, "invalid boolean value \"quizá\" for -json"},
      {{"diagnose", "-version"}, "flag provided but not defined: -version"},
      {{"service", "-json"}, "flag provided but not defined: -json"},
  };
  for (const auto& c : cases) {
    Outcome o = parse(c.args);
    // An empty message marks a row that must be accepted, so there is no status or text to
    // compare.
    if (c.message.empty()) {
      EXPECT_FALSE(o.parsed.exitStatus.has_value());
      continue;
    }
    ASSERT_TRUE(o.parsed.exitStatus.has_value()) << c.message;
    EXPECT_EQ(*o.parsed.exitStatus, 2);
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.message);
  }
}

// The whole text is compared, including the four spaces and tab before each help text, so any
// change of wording or layout shows up here.
TEST(CommandLineUsage, ListsBothOptionsWithHelpTextsAndDefault) {
  EXPECT_EQ(usageText("prog", "/var/lib/VortlinLinks/config.json"),
            "Usage of prog:\n"
            "  -config string\n"
            "    \truta del archivo de configuración (default \"/var/lib/VortlinLinks/config.json\")\n"
            "  -version\n"
            "    \tmostrar versión y salir\n");
}

// Inside the quotes each backslash is doubled, each quote gets a backslash, and the final newline
// becomes the two characters \n, which keeps the default on one line.
TEST(CommandLineUsage, DefaultPathIsQuotedWithEscapes) {
  std::string usage = usageText("p", "C:\\Program Data\\\"x\"\n");
  EXPECT_NE(usage.find("(default \"C:\\\\Program Data\\\\\\\"x\\\"\\n\")"), std::string::npos) << usage;
}

}  // namespace
}  // namespace vortlin
