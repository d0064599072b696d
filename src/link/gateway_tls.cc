/*
 * Prepares the TLS client side of a gateway connection: a shared context sets the protocol floor,
 * the roots and peer verification, and the name check is then set on each connection's own SSL
 * object. requirePeerName has to run before the handshake, which is where SNI is sent and the name
 * compared. After a failure, tlsErrorText reads the verify result from that same object.
 */
#include "link/gateway_tls.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "sys/trusted_roots.h"

namespace vortlin {

namespace ssl = boost::asio::ssl;

std::shared_ptr<SharedClientContext::Context> SharedClientContext::get(
    const std::string& locations, std::chrono::steady_clock::time_point now,
    const std::function<std::shared_ptr<Context>()>& make) {
  std::lock_guard lock(mu_);
  // lock() takes a strong reference, so the context cannot be freed between this test and the
  // return.
  if (auto ctx = context_.lock(); ctx && locations_ == locations && now - made_ < reload_) return ctx;
  // Made before the fields change: if make throws, the earlier entry stays intact.
  auto ctx = make();
  locations_ = locations;
  context_ = ctx;
  made_ = now;
  return ctx;
}

std::shared_ptr<ssl::context> gatewayClientContext() {
  static SharedClientContext shared(std::chrono::minutes(10));
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  // The newline keeps the pairs "a", "bc" and "ab", "c" from giving the same key.
  const std::string locations = env(X509_get_default_cert_file_env()) + '\n' + env(X509_get_default_cert_dir_env());
  return shared.get(locations, std::chrono::steady_clock::now(), [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    sys::trustMachineRoots(ctx->native_handle());
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  });
}

Result<std::string> gatewayNameToCheck(std::string_view serverName) {
  std::string name(serverName);
  // "[::1]" becomes "::1", which make_address can parse; "[]" becomes empty and fails below.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return fail("tls: no server name to check the gateway's certificate against");
  return name;
}

void requirePeerName(SSL* ssl, const std::string& name) {
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(name, notAnAddress);
  if (!notAnAddress) {
    // No SNI here, since it carries only DNS names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
}

std::string tlsErrorText(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

}  // namespace vortlin
