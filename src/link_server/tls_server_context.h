// Certificate and key for the server side of TLS (the development gateway
// and tests; the agent only dials).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace vortlin {

class TLSServerContext {
 public:
  enum class Versions { TLS13Only, TLS12Only };
  static Result<std::shared_ptr<TLSServerContext>> load(const std::string& certFile, const std::string& keyFile,
                                                        Versions versions = Versions::TLS13Only);
  ~TLSServerContext();

  // The OpenSSL context, shared with every connection that uses it.
  const std::shared_ptr<boost::asio::ssl::context>& context() const noexcept { return ctx_; }

 private:
  explicit TLSServerContext(std::shared_ptr<boost::asio::ssl::context> ctx);
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace vortlin
