// The local target of every enabled tunnel, checked from this machine: its
// name, the TCP connection, for an HTTPS target the certificate it presents
// and whether it is the one the tunnel trusts (local_tls_fingerprint), and
// the health probe's request (the same request, client and trust rule) with
// its status and time. A target goes through a proxy only where the agent's
// own requests would; its name and connection are then the proxy's business
// and only the request is checked. Each target stops at its first failed
// step. Nothing is recorded in any status. Runs on the calling thread; each
// network step within `timeout`.
#pragma once

#include <chrono>

#include "config/config.h"
#include "diagnose/step_sink.h"

namespace vortlin {

void checkTargets(const Config& cfg, std::chrono::milliseconds timeout, const StepSink& emit);
void checkTarget(const TunnelConfig& t, std::chrono::milliseconds timeout, const StepSink& emit);

}  // namespace vortlin
