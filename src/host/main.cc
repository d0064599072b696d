#include <cstdio>
#include <cstdlib>

#include "host/entry.h"

int main(int argc, char** argv) {
  int status = vortlin::runMain(argc, argv);
  // Tasks of a service run may still be winding down; end without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
