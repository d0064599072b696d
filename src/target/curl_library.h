// libcurl's process-wide initialisation, shared by every user of libcurl:
// the transfers to local targets here, and the proxy tunnel to the gateway
// (link/gateway_proxy.h).
#pragma once

namespace vortlin {

// Runs libcurl's process-wide initialisation once. Thread-safe.
void ensureCurlInitialized();

}  // namespace vortlin
