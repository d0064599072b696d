// One connection run of one tunnel: validate, dial the gateway (TLS 1.3 or
// plain TCP), register, then read frames and forward every relayed request.
// An idle connection may wait without a thread (link/parking.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "link/tunnel_observer.h"

namespace vortlin {

// The time a run's connect to the gateway (TCP, proxy tunnel, TLS handshake) may take.
inline constexpr std::chrono::milliseconds kGatewayConnectTimeout{10'000};

// The name the gateway's certificate is checked for: ServerName, else the
// host of Server.
std::string serverNameFor(const Config& cfg);

// What a parked run calls when it ends: the error that ended it.
using RunEnded = std::function<void(Error)>;

// Blocks for the whole life of the connection, or until the connection is
// idle: then (where the forwarding loop reads the connection itself, its
// reading mode in link/forwarding_loop.h) the run parks it with the
// process's Parking and returns nothing.
// A parked run goes on, on a thread of its own, when the gateway sends
// something (or a stop closes the connection), and may park again; when it
// ends, `endedLater` is called once with the error that ended it, on that
// thread, which the caller may go on using (for its next run). Otherwise the
// run returns the error that ended it and never calls `endedLater`.
// `onRegistered` is called once, right after the gateway accepted the
// registration (the caller marks the tunnel connected).
// A stop requested on `stop` ends the run: a plain TCP connect is
// abandoned, a connection not yet forwarding (or parked idle) is closed at
// once, and one that forwards writes the answers of the requests in flight
// first, for at most kAnswerWindow (link/forwarding_loop.h). The connection
// is closed before the run's end is reported, either way.
// `observer` (may be null) hears of the dial, the connection, a refused
// registration and every relayed request, also those that finish after the
// run ended.
std::optional<Error> runTunnel(std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                               const std::function<void()>& onRegistered,
                               const std::shared_ptr<TunnelObserver>& observer, RunEnded endedLater);

// The same run on the calling thread for the whole life of the connection,
// never parked; always returns the error that ended it.
Error runTunnel(std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                const std::function<void()>& onRegistered, const std::shared_ptr<TunnelObserver>& observer = nullptr);

}  // namespace vortlin
