// Small facts about TCP sockets shared by the client and the server side.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace vortlin {

// sys::tuneTCP on the socket: no delay, keep-alive. Failures are ignored.
void tuneSocket(boost::asio::ip::tcp::socket& s);

// "ip:port", an IPv6 address in brackets ("[::1]:7001").
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vortlin
