#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/entry.h"
#include "sys/arguments.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = vortlin::sys::utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int status = vortlin::runMain(static_cast<int>(args.size()), pointers.data());
  // Tasks of a service run may still be winding down: end without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
