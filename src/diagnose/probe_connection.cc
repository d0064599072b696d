#include "diagnose/probe_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <ctime>
#include <optional>

#include "link/gateway_tls.h"
#include "link/tcp_socket.h"
#include "sys/socket_close.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// What the certificate check met, filled in by its callback.
struct VerifyRecord {
  std::string name;  // the name the leaf is compared with
  bool leafMatchesName = false;
  std::vector<CertificateFacts> presented;
  std::optional<CertificateFacts> failed;
  long error = X509_V_OK;
  bool seen = false;
};

int recordIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by OpenSSL for every certificate of the chain; notes what it sees
// and keeps OpenSSL's own verdict (`ok`) unchanged.
int recordVerification(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* record = ssl != nullptr ? static_cast<VerifyRecord*>(SSL_get_ex_data(ssl, recordIndex())) : nullptr;
  if (record != nullptr) {
    if (!record->seen) {
      record->seen = true;
      record->presented = describeChain(X509_STORE_CTX_get0_untrusted(store));
      record->leafMatchesName = certificateMatchesName(X509_STORE_CTX_get0_cert(store), record->name);
    }
    if (ok == 0 && !record->failed) {
      record->failed = describeCertificate(X509_STORE_CTX_get_current_cert(store));
      record->error = X509_STORE_CTX_get_error(store);
    }
  }
  return ok;
}

bool isAddress(const std::string& name) {
  error_code notAnAddress;
  asio::ip::make_address(name, notAnAddress);
  return !notAnAddress;
}

HandshakeFailure classify(const error_code& ec, long verifyResult) {
  if (!ec) return HandshakeFailure::None;
  if (ec == asio::error::timed_out) return HandshakeFailure::TimedOut;
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe) {
    return HandshakeFailure::ClosedByPeer;
  }
  if (ec.category() != asio::error::get_ssl_category()) return HandshakeFailure::Other;
  if (verifyResult != X509_V_OK) return HandshakeFailure::Verification;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW: return HandshakeFailure::ProtocolVersion;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST: return HandshakeFailure::NotTLS;
    default: return HandshakeFailure::Other;
  }
}

}  // namespace

ProbeConnection::ProbeConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

ProbeConnection::~ProbeConnection() {
  error_code ignored;
  socket_.close(ignored);
}

template <class Start, class Abandon>
error_code ProbeConnection::within(std::chrono::steady_clock::time_point deadline, Start&& start, Abandon&& abandon) {
  std::optional<error_code> result;
  ioc_.restart();
  start([&result](error_code ec) { result = ec; });
  ioc_.run_until(deadline);
  if (result) return *result;
  // Out of time: what is under way is abandoned and its handler awaited.
  abandon();
  ioc_.restart();
  ioc_.run();
  return asio::error::timed_out;
}

ProbeConnection::Resolution ProbeConnection::resolve(const std::string& host, const std::string& port) {
  Resolution out;
  tcp::resolver resolver(ioc_);
  out.error = within(
      std::chrono::steady_clock::now() + timeout_,
      [&](auto done) {
        resolver.async_resolve(host, port, [&out, done](error_code ec, const tcp::resolver::results_type& results) {
          for (const auto& r : results) {
            if (std::find(out.endpoints.begin(), out.endpoints.end(), r.endpoint()) == out.endpoints.end()) {
              out.endpoints.push_back(r.endpoint());
            }
          }
          done(ec);
        });
      },
      [&] { resolver.cancel(); });
  if (!out.error && out.endpoints.empty()) out.error = asio::error::host_not_found;
  return out;
}

std::string ProbeConnection::Resolution::addresses() const {
  std::string out;
  for (const Endpoint& ep : endpoints) out += (out.empty() ? "" : ", ") + ep.address().to_string();
  return out;
}

ProbeConnection::Connection ProbeConnection::connect(const std::vector<Endpoint>& endpoints) {
  Connection out;
  out.error = asio::error::host_not_found;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (const Endpoint& to : endpoints) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    error_code ignored;
    socket_.close(ignored);
    out.error = within(
        deadline, [&](auto done) { socket_.async_connect(to, done); }, [&] { socket_.close(ignored); });
    out.attempts.push_back({to, out.error});
    if (!out.error) {
      tuneSocket(socket_);
      out.local = endpointText(socket_.local_endpoint(ignored));
      return out;
    }
  }
  return out;
}

error_code ProbeConnection::adopt(sys::SocketHandle socket, bool ipv6) {
  error_code ec;
  socket_.assign(ipv6 ? tcp::v6() : tcp::v4(), socket, ec);
  if (ec) sys::closeSocket(socket);
  return ec;
}

ProbeConnection::Handshake ProbeConnection::handshake(ssl::context& context, const std::string& name, bool checkName) {
  Handshake out;
  out.facts.name = name;
  ssl::stream<tcp::socket> stream(std::move(socket_), context);
  SSL* s = stream.native_handle();
  VerifyRecord record;
  record.name = name;
  SSL_set_ex_data(s, recordIndex(), &record);
  SSL_set_verify(s, SSL_get_verify_mode(s), recordVerification);
  if (checkName) {
    requirePeerName(s, name);
  } else if (!isAddress(name) && !name.empty()) {
    SSL_set_tlsext_host_name(s, name.c_str());
  }
  error_code ignored;
  const error_code result = within(
      std::chrono::steady_clock::now() + timeout_,
      [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); },
      [&] { stream.lowest_layer().close(ignored); });
  out.facts.now = std::time(nullptr);
  const long verify = SSL_get_verify_result(s);
  out.facts.failure = classify(result, verify);
  out.facts.verifyResult = record.failed ? record.error : verify;
  out.facts.failedCertificate = record.failed;
  out.facts.chain = record.presented;
  out.facts.leafMatchesName = record.leafMatchesName;
  if (result) {
    out.facts.errorText = result == asio::error::timed_out                       ? "tiempo de espera agotado"
                          : result.category() == asio::error::get_ssl_category() ? tlsErrorText(result, s)
                                                                                 : result.message();
  } else {
    out.protocol = SSL_get_version(s);
    out.cipher = SSL_get_cipher_name(s);
  }
  SSL_set_ex_data(s, recordIndex(), nullptr);
  stream.lowest_layer().close(ignored);
  return out;
}

}  // namespace vortlin
