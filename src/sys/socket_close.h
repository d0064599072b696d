// Closing a socket that no Boost.Asio object owns: the sockets libcurl opens
// while it sets up a proxy's tunnel, which the agent closes itself so that it
// can keep the tunnel's own (see link/gateway_proxy.cc).
#pragma once

#include "sys/socket_handle.h"

namespace vortlin::sys {

// close() or closesocket(); errors are ignored.
void closeSocket(SocketHandle s) noexcept;

}  // namespace vortlin::sys
