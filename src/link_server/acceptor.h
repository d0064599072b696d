// Opening a listening TCP socket from an address text, for the listeners of
// the server side of the gateway protocol.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace vortlin {

// Resolves `address` ("host:port"; port 0 picks a free port), then opens,
// binds (address reuse on) and listens `acceptor` on it. Fails with
// "address ADDRESS: ..." for a malformed address, else "listen tcp ADDRESS: ...".
Result<> openAcceptor(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address);

}  // namespace vortlin
