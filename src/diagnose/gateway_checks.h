// The road to the gateway, checked the way a connection run travels it but
// without registering: the configuration, the proxy choice and why, the name
// of the first hop, the TCP connection, the proxy's answer to CONNECT, and the
// TLS 1.3 handshake with the gateway's name and the machine's trusted roots
// (the very context the connection runs use). The token is never sent.
// Each step goes to `emit` as soon as it is over; the road stops at its first
// failed step, since what lies behind it cannot be reached. Runs on the
// calling thread; every network step within `timeout`.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "diagnose/step_sink.h"

namespace vortlin {

// The configuration step: identity set, at least one enabled tunnel, a
// well-formed gateway address, the configuration valid. Returns whether the
// gateway's address can be dialled (the road can be checked).
bool checkConfiguration(const Config& cfg, const StepSink& emit);
// The configuration step for a file that could not be read.
void reportUnreadableConfiguration(const std::string& path, const Error& error, const StepSink& emit);

// REQUIRES: checkConfiguration(cfg) returned true.
void checkGatewayRoad(const Config& cfg, std::chrono::milliseconds timeout, const StepSink& emit);

}  // namespace vortlin
