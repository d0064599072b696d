// The network steps of a diagnosis against real servers on loopback: the
// server side of the gateway protocol (link_server/) with certificates from
// a private CA, trusted or not, TLS 1.3 or only 1.2, or a server that speaks
// no TLS at all.
#include "diagnose/probe_connection.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <future>
#include <optional>

#include "base/host_port.h"
#include "link/gateway_tls.h"
#include "link_server/listener.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// These tests drive a ProbeConnection through resolve, connect and handshake against a loopback
// listener and compare the facts it reports with how the server behaved. SetUp() opens the
// listener before a test begins, so a client may connect before the server thread reaches
// accept(). A test first starts its server side in server_, through serve() or a lambda of its
// own, and then runs the client on the test's thread. The server thread writes accepted_, which
// TearDown() reads only after waiting for server_.
class ProbeConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA comes first, because the next line needs its file to point SSL_CERT_FILE at.
    ca_.emplace(dir_.path());
    trust_.emplace("SSL_CERT_FILE", ca_->caFile());
    // Port 0 lets the kernel choose a free port; the number it chose is then split from the
    // listener's address.
    auto l = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = std::move(*l);
    const std::string address = listener_->address();
    port_ = std::string(splitHostPort(address, PortIs::Required)->port);
  }

  // Accepts one connection and, with `tls`, answers its handshake; then
  // holds the connection until the test ends.
  void serve(std::optional<testing::CertFiles> cert, TLSServerContext::Versions versions) {
    // Without a certificate ctx stays null, and the server then accepts but never answers the
    // handshake.
    std::shared_ptr<TLSServerContext> ctx;
    if (cert) {
      auto loaded = TLSServerContext::load(cert->certFile, cert->keyFile, versions);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      ctx = *loaded;
    }
    // The thread captures its own share of ctx, since serve() returns while the handshake may
    // still be running.
    server_ = std::async(std::launch::async, [this, ctx] {
      auto c = listener_->accept();
      if (!c) return;
      accepted_ = *c;
      // The result is dropped because several tests want this handshake to fail; the client's
      // facts are what they judge.
      if (ctx) (void)Listener::handshakeAsServer(**c, *ctx, kPatience);
    });
  }

  ProbeConnection::Handshake handshakeFor(const std::string& name) {
    ProbeConnection conn(kPatience);
    auto r = conn.resolve("127.0.0.1", port_);
    EXPECT_FALSE(r.error) << r.error.message();
    auto c = conn.connect(r.endpoints);
    EXPECT_FALSE(c.error) << c.error.message();
    return conn.handshake(*gatewayClientContext(), name, true);
  }

  // The server's thread is done once the listener is closed (a client that
  // went has ended its handshake); then its connection is closed.
  void TearDown() override {
    listener_->close();
    // Tests that start no server leave server_ without a state, and waiting on it then would be
    // undefined.
    if (server_.valid()) server_.wait();
    if (accepted_) accepted_->close();
  }

  testing::TempDir dir_;
  std::optional<testing::TestCA> ca_;
  std::optional<testing::ScopedEnv> trust_;
  std::unique_ptr<Listener> listener_;
  std::string port_;
  std::future<void> server_;
  // Keeps the connection open after the server's lambda has returned, so the client does not see
  // an end of stream instead.
  std::shared_ptr<NetConn> accepted_;
};

TEST_F(ProbeConnectionTest, AGoodGatewayShowsItsProtocolCipherAndChain) {
  serve(ca_->issue("gw", {"127.0.0.1"}), TLSServerContext::Versions::TLS13Only);
  const auto hs = handshakeFor("127.0.0.1");
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::None) << hs.facts.errorText;
  EXPECT_EQ(hs.protocol, "TLSv1.3");
  EXPECT_FALSE(hs.cipher.empty());
  // The server presents its leaf alone: the CA appears as the issuer, not as a second entry.
  ASSERT_EQ(hs.facts.chain.size(), 1u);
  EXPECT_EQ(hs.facts.chain[0].issuer, "CN=Vortlin Test CA");
  EXPECT_TRUE(hs.facts.leafMatchesName);
}

TEST_F(ProbeConnectionTest, AnUntrustedIssuerIsRefusedAndTheChainItPresentedIsKept) {
  testing::TempDir otherDir;
  // SSL_CERT_FILE still names the fixture's CA, so nothing this one issues can be verified.
  testing::TestCA other(otherDir.path(), "Appliance CA");
  const auto cert = other.issue("gw", {"127.0.0.1"});
  serve(cert, TLSServerContext::Versions::TLS13Only);
  const auto hs = handshakeFor("127.0.0.1");
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::Verification);
  EXPECT_EQ(hs.facts.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  ASSERT_FALSE(hs.facts.chain.empty());
  EXPECT_EQ(hs.facts.chain[0].issuer, "CN=Appliance CA");
  EXPECT_EQ(hs.facts.chain[0].sha256, testing::certificateSHA256(cert.certFile));
  // The name is judged apart from the trust: it matches even though the verification failed.
  EXPECT_TRUE(hs.facts.leafMatchesName);
  EXPECT_NE(hs.facts.errorText.find("unable to get local issuer certificate"), std::string::npos) << hs.facts.errorText;
}

TEST_F(ProbeConnectionTest, ACertificateForAnotherNameIsAMismatch) {
  serve(ca_->issue("gw", {"elsewhere.test"}), TLSServerContext::Versions::TLS13Only);
  const auto hs = handshakeFor("127.0.0.1");
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::Verification);
  // The name checked is an IP address, for which OpenSSL has a code separate from its hostname
  // mismatch.
  EXPECT_EQ(hs.facts.verifyResult, X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_FALSE(hs.facts.leafMatchesName);
}

TEST_F(ProbeConnectionTest, AServerWithoutTLS13IsAProtocolRefusal) {
  serve(ca_->issue("gw", {"127.0.0.1"}), TLSServerContext::Versions::TLS12Only);
  const auto hs = handshakeFor("127.0.0.1");
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::ProtocolVersion) << hs.facts.errorText;
}

TEST_F(ProbeConnectionTest, AServerThatAnswersInPlainTextIsNoTLSServer) {
  server_ = std::async(std::launch::async, [this] {
    auto c = listener_->accept();
    if (!c) return;
    accepted_ = *c;
    // The client's first bytes are read before the reply goes out, so the plain text arrives as
    // the answer to its hello.
    char buf[512];
    (void)accepted_->readSome(buf, sizeof buf);
    (void)accepted_->writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  const auto hs = handshakeFor("127.0.0.1");
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::NotTLS) << hs.facts.errorText;
}

TEST_F(ProbeConnectionTest, AConnectionClosedDuringTheHandshakeWasCut) {
  server_ = std::async(std::launch::async, [this] {
    auto c = listener_->accept();
    if (!c) return;
    // Waiting for the client's first bytes places the close inside the handshake rather than
    // before it.
    char buf[512];
    (void)(*c)->readSome(buf, sizeof buf);
    (*c)->close();
  });
  const auto hs = handshakeFor("127.0.0.1");
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::ClosedByPeer) << hs.facts.errorText;
}

TEST_F(ProbeConnectionTest, AServerThatNeverAnswersTheHandshakeRunsOutOfTime) {
  server_ = std::async(std::launch::async, [this] {
    auto c = listener_->accept();
    if (c) accepted_ = *c;
  });
  // Nothing but this limit ends the handshake, as the server holds the connection open in silence;
  // 200 ms keeps the wait short.
  ProbeConnection conn(200ms);
  auto r = conn.resolve("127.0.0.1", port_);
  ASSERT_FALSE(conn.connect(r.endpoints).error);
  const auto hs = conn.handshake(*gatewayClientContext(), "127.0.0.1", true);
  EXPECT_EQ(hs.facts.failure, HandshakeFailure::TimedOut) << hs.facts.errorText;
}

TEST_F(ProbeConnectionTest, EveryAddressTriedIsRecorded) {
  // A port that was free a moment ago: nothing listens there.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The endpoint has to be read while the acceptor is open; afterwards it has none.
  const ProbeConnection::Endpoint closed = probe.local_endpoint();
  probe.close();
  ProbeConnection conn(kPatience);
  // The same closed endpoint twice: the first refusal must not stop the second attempt, so two
  // attempts are expected.
  const auto c = conn.connect({closed, closed});
  EXPECT_EQ(c.error, boost::asio::error::connection_refused);
  ASSERT_EQ(c.attempts.size(), 2u);
  EXPECT_EQ(c.attempts[1].error, boost::asio::error::connection_refused);
}

TEST_F(ProbeConnectionTest, ResolvesNamesAndReportsUnknownOnes) {
  ProbeConnection conn(kPatience);
  const auto local = conn.resolve("localhost", port_);
  EXPECT_FALSE(local.error) << local.error.message();
  EXPECT_FALSE(local.endpoints.empty());
  // The .invalid domain is reserved and never has addresses.
  const auto unknown = conn.resolve("no-such-host.invalid", port_);
  EXPECT_TRUE(unknown.error);
  EXPECT_TRUE(unknown.endpoints.empty());
}

}  // namespace
}  // namespace vortlin
