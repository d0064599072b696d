// The program's command-line arguments as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace vortlin::sys {

// `argv` as main() received it, read again where the system hands it over in
// another encoding: on Windows the narrow argv is in the ANSI code page and
// loses every character outside it, so the wide command line is read instead.
std::vector<std::string> utf8Arguments(int argc, char** argv);

}  // namespace vortlin::sys
