// The command line: the two options (`config`, `version`) with the grammar of
// an ordinary flag parser, and the command word. Pure apart from writing to
// the streams it is given; safe to call from any thread.
//
// Grammar: options come first; "-name" or "--name"; a value follows after "="
// or as the next argument (whatever it looks like); "--" ends the options;
// parsing stops at the first argument that is not an option ("-" alone is
// not one). `version` takes no separate value, accepts "-version=<anything>",
// and acts as soon as it is reached: the version line goes to `out` and the
// program ends with status 0. "-h"/"-help" print the usage and then the list
// of commands on `err` (status 0);
// an undefined option or a missing value prints the message and the usage on
// `err` (status 2). When the command word is "service", the arguments after it
// are parsed as options once more; after "diagnose" too, with its own options
// besides `config`: the switch `json` and `bundle` with a file path. Further
// arguments are ignored.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vortlin {

struct CommandLine {
  std::string command = "run";  // lower-cased; "run" when none was given
  std::string configPath;
  // diagnose: the report in JSON; the support bundle to write ("" for none).
  bool json = false;
  std::string bundlePath;
};

struct ParsedCommandLine {
  // Set when the program must end now with this status (version, help, error).
  std::optional<int> exitStatus;
  CommandLine line;
};

// `programName` appears in the usage text's first line ("Usage of <name>:").
ParsedCommandLine parseCommandLine(std::string_view programName, const std::vector<std::string>& args,
                                   const std::string& defaultConfigPath, std::ostream& out, std::ostream& err);

// The usage text: both options with their help texts and the default path.
std::string usageText(std::string_view programName, const std::string& defaultConfigPath);

// The version line, with its line feed.
std::string versionLine();

// Simple lower-case mapping of every character (invalid UTF-8 becomes U+FFFD).
std::string lowerCommandWord(std::string_view word);

}  // namespace vortlin
