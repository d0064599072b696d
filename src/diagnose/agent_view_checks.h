// The running agent's own view of its tunnels: each enabled tunnel
// connected or not, with the error that ended its last connection. It shows
// the one thing a diagnosis that never registers cannot see for itself: the
// gateway's answer to the agent's registration. Pure.
#pragma once

#include <string>

#include "base/error.h"
#include "diagnose/step_sink.h"
#include "runtime/app.h"

namespace vortlin {

// `status`: the agent's status document, or why no agent answered at
// `adminAddress`. No agent answering is no failure of the diagnosis: the
// roads were checked from this machine all the same.
void reportAgentView(const Result<Status>& status, const std::string& adminAddress, const StepSink& emit);

}  // namespace vortlin
