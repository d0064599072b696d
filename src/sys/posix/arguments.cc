#include "sys/arguments.h"

namespace vortlin::sys {

// The arguments' bytes as given; UTF-8 wherever the locale is.
std::vector<std::string> utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace vortlin::sys
