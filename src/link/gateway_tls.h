// TLS of the gateway connection, client side: the context every gateway
// connection shares (and with it the machine's trusted roots), and the check
// of the gateway's name.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin {

// When the shared client context is made afresh. Loading the machine's
// trusted roots costs about 1 MiB per context, which with one context per
// connection grew with the number of tunnels; so one context serves every
// connection, and a new one (with the roots read afresh) is made when the
// trust locations in the environment change, when every connection using the
// old one has ended, or after `reload`, so a changed trust store reaches new
// connections in bounded time. Thread-safe.
class SharedClientContext {
 public:
  using Context = boost::asio::ssl::context;
  explicit SharedClientContext(std::chrono::steady_clock::duration reload) : reload_(reload) {}

  // The context in use for `locations` (any text naming the trust locations)
  // at `now`, or a new one from `make`, which is called under the lock.
  std::shared_ptr<Context> get(const std::string& locations, std::chrono::steady_clock::time_point now,
                               const std::function<std::shared_ptr<Context>()>& make);

 private:
  const std::chrono::steady_clock::duration reload_;
  std::mutex mu_;
  std::string locations_;
  std::weak_ptr<Context> context_;
  std::chrono::steady_clock::time_point made_;
};

// The context of gateway connections: TLS 1.3 only, the peer verified
// against the machine's trusted roots (see sys/trusted_roots.h). Shared as
// SharedClientContext describes, with a reload after 10 minutes.
std::shared_ptr<boost::asio::ssl::context> gatewayClientContext();

// The name the gateway's certificate must carry: `serverName` without the
// brackets of an IPv6 address. Fails when nothing is left.
Result<std::string> gatewayNameToCheck(std::string_view serverName);

// Makes the handshake on `ssl` check the peer's certificate for `name`: an IP
// address, or a DNS name (also sent as SNI; no partial wildcards).
void requirePeerName(SSL* ssl, const std::string& name);

// The OpenSSL text of a TLS failure, with the certificate check's reason when
// that is what failed.
std::string tlsErrorText(const boost::system::error_code& ec, SSL* ssl);

}  // namespace vortlin
