// The `diagnose` command: checks the roads of the configuration step by step
// (diagnose/diagnosis.h) from this machine, asks the running agent (at the
// configuration's admin address) for its own view, prints the report, and
// writes the support bundle when one is asked for. It never registers a
// tunnel and never sends the token or the admin key. Runs on the main thread.
#pragma once

#include <ostream>

#include "host/command_line.h"

namespace vortlin {

// People's lines go to `out` as each step finishes; with line.json the JSON
// report goes to `out` at the end instead, and the bundle's line to `err`.
// The configuration is read, never created. Returns 0 when every step
// passed and the bundle (if asked for) was written, else 1.
int runDiagnoseCommand(const CommandLine& line, std::ostream& out, std::ostream& err);

}  // namespace vortlin
