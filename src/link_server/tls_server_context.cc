#include "link_server/tls_server_context.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

namespace vortlin {

namespace ssl = boost::asio::ssl;

TLSServerContext::TLSServerContext(std::shared_ptr<ssl::context> ctx) : ctx_(std::move(ctx)) {}
TLSServerContext::~TLSServerContext() = default;

Result<std::shared_ptr<TLSServerContext>> TLSServerContext::load(const std::string& certFile,
                                                                 const std::string& keyFile, Versions versions) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (versions == Versions::TLS13Only) {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  }
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return fail("tls: loading certificate " + certFile + ": " + ec.message());
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail("tls: loading key " + keyFile + ": " + ec.message());
  return std::shared_ptr<TLSServerContext>(new TLSServerContext(std::move(ctx)));
}

}  // namespace vortlin
