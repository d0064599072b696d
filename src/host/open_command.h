// What the `open` command shows: the admin page, logged in when it can be.
// An account that can read the admin key asks the running agent for a
// one-time login code (the key goes in the Authorization header, never in a
// URL or a command line) and opens the page with it in the address's
// fragment, which the page trades for a session and removes. Any other
// account, or no agent answering, gets the plain address: the page is then
// read-only. Either way one Spanish line says which, with the address, for a
// machine whose browser `open` cannot start (a server reached over SSH with
// port forwarding). Runs on the calling thread.
#pragma once

#include <string>

namespace vortlin {

struct OpenPlan {
  enum class Outcome {
    LoggedIn,       // the address carries a login code
    KeyMissing,     // no admin key beside the configuration (no agent ever ran with it)
    KeyUnreadable,  // this account may not read it
    KeyInvalid,     // the file holds no key
    NoAgent,        // no agent answered at the admin address
    KeyRefused,     // the agent did not take the key (replaced without a restart)
  };
  Outcome outcome = Outcome::NoAgent;
  std::string url;   // what the browser opens
  std::string line;  // the line printed, without line feed
};

// Reads the admin address of the configuration at `configPath` (nothing is
// created or changed) and the admin key beside it, and asks the agent there
// for a login code.
OpenPlan planOpen(const std::string& configPath);

// The plan's line for an outcome other than LoggedIn whose cause is `reason`.
std::string readOnlyLine(OpenPlan::Outcome outcome, const std::string& reason, const std::string& url);

}  // namespace vortlin
