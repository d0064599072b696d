// One probe of a local target: the request it sends and how its outcome is
// recorded. Shared by the blocking probe of the admin test and the probes
// of the health loop's sweeps, so both probe and record alike.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "target/local_http_client.h"

namespace vortlin {

class App;

// GET of the local URL of `t` plus "/" (the path and query of a relayed "/",
// never a fragment), returning once the headers are in, with the trust the
// tunnel names for an HTTPS target.
LocalRequest probeRequest(const TunnelConfig& t);

// Any HTTP answer counts as reachable; only getting none is a failure.
// Writes LocalReachable and LastLocalError of the entry of `sub`, nothing
// else, and returns the outcome: none, or the client's error.
Result<> recordProbe(App& app, const std::string& sub, const Result<LocalResponse>& response);

}  // namespace vortlin
