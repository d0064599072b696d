// The network steps of a diagnosis, on the calling thread, each within the
// time limit it is given: name resolution, a TCP connection to the first
// address that accepts, and a TLS client handshake that records what the
// server presented and how the check of its certificate went. Nothing is
// sent after the handshake; the connection closes when the object goes.
// One object per connection; not thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "diagnose/tls_failure_reading.h"
#include "sys/socket_io.h"

namespace vortlin {

class ProbeConnection {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;

  // Every step below gets `timeout` of its own.
  explicit ProbeConnection(std::chrono::milliseconds timeout);
  ~ProbeConnection();
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  struct Resolution {
    boost::system::error_code error;  // asio::error::timed_out when the limit passed
    std::vector<Endpoint> endpoints;  // in the resolver's order, without repeats; some unless `error`

    // "203.0.113.5, 2001:db8::5"
    std::string addresses() const;
  };
  Resolution resolve(const std::string& host, const std::string& port);

  struct Attempt {
    Endpoint to;
    boost::system::error_code error;  // none for the one that connected
  };
  struct Connection {
    boost::system::error_code error;  // the last attempt's; none when one connected
    std::vector<Attempt> attempts;
    std::string local;  // "ip:port" of this end, once connected
  };
  // Tries `endpoints` in order until one accepts; all of it within the limit.
  Connection connect(const std::vector<Endpoint>& endpoints);

  // Takes over `socket`, connected elsewhere (a proxy's tunnel); closes it on failure.
  boost::system::error_code adopt(sys::SocketHandle socket, bool ipv6);

  struct Handshake {
    TLSHandshakeFacts facts;  // facts.failure is None when it succeeded
    std::string protocol;     // "TLSv1.3", once it succeeded
    std::string cipher;
  };
  // A client handshake on the connection with a new session of `context`.
  // `name` goes out as SNI when it is a DNS name; with `checkName` the
  // certificate must also be valid for it (as the gateway's is checked).
  // The context's own verification decides, unchanged; what it found is
  // recorded along the way. REQUIRES: connected or adopted, called once.
  Handshake handshake(boost::asio::ssl::context& context, const std::string& name, bool checkName);

 private:
  // Runs the io_context until the operation started by `start` calls its
  // handler, or `deadline` passes: then `abandon` stops what is under way,
  // its handler is awaited and timed_out returned.
  template <class Start, class Abandon>
  boost::system::error_code within(std::chrono::steady_clock::time_point deadline, Start&& start, Abandon&& abandon);

  const std::chrono::milliseconds timeout_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::socket socket_{ioc_};
};

}  // namespace vortlin
