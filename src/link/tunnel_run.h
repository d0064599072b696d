// One connection run of one tunnel: validate, dial the gateway (TLS 1.3 or
// plain TCP), register, then read frames and forward every relayed request.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "config/config.h"
#include "link/tunnel_observer.h"

namespace vortlin {

// Blocks for the whole life of the connection and always returns the error
// that ended it. `onRegistered` is called once, right after the gateway
// accepted the registration (the caller marks the tunnel connected).
// A stop requested on `stop` closes the connection; a plain TCP connect is
// abandoned.
// `observer` (may be null) hears of the dial, the connection, a refused
// registration and every relayed request, also those that finish after the
// run ended.
Error runTunnel(std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                const std::function<void()>& onRegistered,
                const std::shared_ptr<TunnelObserver>& observer = nullptr);

}  // namespace vortlin
