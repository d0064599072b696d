// Connection runs against the development gateway and against a scripted
// gateway in the test, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "base/base64.h"
#include "link/dial.h"
#include "link/frame.h"
#include "link/parking.h"
#include "link/tunnel_conn.h"
#include "link/tunnel_run.h"
#include "link_server/listener.h"
#include "support/callers_in_flight.h"
#include "support/devgateway_process.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/slow_target.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/test_ca.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::eventually;
using testing::kPatience;
using testing::localTunnel;
using testing::TestRequest;
using testing::TestResponse;

// One connection run on its own thread, with its own cancellation source.
// A run that may park its idle connection returns early (parked()) and its
// end comes later, from the thread that served it last.
class TunnelRun {
 public:
  // With No, runTunnel() gets no callback for a later end and serves on the calling thread until
  // the run is over. MayPark passes that callback, which allows the call to return early.
  enum class Parks { No, MayPark };
  TunnelRun(Config cfg, TunnelConfig t, std::shared_ptr<TunnelObserver> observer = nullptr, Parks parks = Parks::No) {
    // The callback shares ownership of the promise, so it stays valid for as long as a copy of the
    // callback exists. A promise takes one value, so the callback must run at most once.
    auto registered = std::make_shared<std::promise<void>>();
    registered_ = registered->get_future();
    ended_ = result_.get_future();
    returned_ = returnedParked_.get_future();
    // The configurations are captured by value: callers pass temporaries that are gone before the
    // thread is done with them.
    thread_ = std::jthread([this, cfg, t, registered, observer, parks] {
      auto onRegistered = [registered] { registered->set_value(); };
      // An empty result means the run parked and its end will come through the callback; an error
      // is the end itself.
      std::optional<Error> e = parks == Parks::No
                                   ? runTunnel(stop_.get_token(), cfg, t, onRegistered, observer)
                                   : runTunnel(stop_.get_token(), cfg, t, onRegistered, observer,
                                               [this](Error ended) { result_.set_value(ended.message()); });
      // result_ can be set once only, either here or by the callback of a parked run. A second
      // set_value() would throw.
      if (e) result_.set_value(e->message());
      // Set after result_, so when parked() answers false the run's text is already there. For a
      // run with Parks::No this happens only at its end.
      returnedParked_.set_value(!e);
    });
  }
  ~TunnelRun() {
    // The stop has to come first: parked() waits for the call to return, and a run that serves on
    // its own thread returns only when it ends.
    stop_.request_stop();
    // A parked run reports its end on a thread of its own, which uses this
    // object: wait for it.
    if (parked()) (void)ended_.wait_for(kPatience);
  }
  bool waitRegistered() { return registered_.wait_for(kPatience) == std::future_status::ready; }
  // Whether the call returned within the patience, having parked.
  bool parked() { return returned_.wait_for(kPatience) == std::future_status::ready && returned_.get(); }
  // A wait of zero only looks at the state and does not block.
  bool hasEnded() { return ended_.wait_for(0s) == std::future_status::ready; }
  // The run's error text, waiting up to `timeout`; "(still running)" otherwise.
  std::string result(std::chrono::milliseconds timeout = kPatience) {
    // The text for a timeout is a marker that tests compare with, so a stuck run fails its test
    // instead of hanging it.
    if (ended_.wait_for(timeout) != std::future_status::ready) return "(still running)";
    return ended_.get();
  }
  // Stop callbacks already registered run on this thread before request_stop() returns. The end of
  // the run is not awaited here; result() does that.
  void cancel() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::promise<std::string> result_;
  // Shared, because result() may be called repeatedly and the destructor waits on the same state;
  // get() on a plain future works once.
  std::shared_future<std::string> ended_;
  std::promise<bool> returnedParked_;
  std::shared_future<bool> returned_;
  std::future<void> registered_;
  std::jthread thread_;  // last: joins before the promises go
};

// The identity is the first line of the fixture's token file. Tests that need a refusal or a
// second agent change the fields of the returned copy.
Config configFor(const std::string& server, bool tls = false, const std::string& serverName = "") {
  Config cfg;
  cfg.AgentID = "agent-1";
  cfg.Token = "secret-1";
  cfg.Server = server;
  cfg.ServerName = serverName;
  cfg.TLS = tls;
  return cfg;
}

// Provides a token file with two agents, one id and secret per line. Each test starts its own
// gateway, since the arguments differ from test to test.
class DevGatewayLink : public ::testing::Test {
 protected:
  void SetUp() override { tokens_ = dir_.write("tokens", "agent-1 secret-1\nagent-2 secret-2\n"); }
  testing::TempDir dir_;
  std::string tokens_;
};

TEST_F(DevGatewayLink, RegistersAndRelaysPublicRequestsBothWays) {
  // The reply repeats method, target and body, so one comparison covers both directions;
  // X-Seen-Host shows which Host reached the target.
  HttpTestServer local([](const TestRequest& r) {
    return TestResponse{r.target == "/missing" ? 404 : 200,
                        {{"X-Seen-Host", r.header("Host")}},
                        r.method + " " + r.target + " " + r.body};
  });
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, {"-tokens", tokens_});
  TunnelRun run(configFor(gw.agentsAddress()), localTunnel("demo", local.port()));
  ASSERT_TRUE(run.waitRegistered()) << run.result(0ms);

  // The port in this Host is not the gateway's own: the tunnel is found by the label before
  // .localhost.
  auto get = testing::httpRequest(gw.publicAddress(), "demo.localhost:8000", "GET", "/hello?x=1");
  EXPECT_EQ(get.error, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /hello?x=1 ");
  // The target sees its own address as Host, not the public name the caller used.
  EXPECT_EQ(get.header("X-Seen-Host"), "127.0.0.1:" + std::to_string(local.port()));

  // Bodies travel as base64 in the reply frames: the 13 characters of "POST /upload " and 300000
  // bytes make 300013, which become 400020 characters.
  const std::string payload(300000, 'p');
  // The upper-case label must still find the tunnel registered as "demo".
  auto post = testing::httpRequest(gw.publicAddress(), "DEMO.localhost", "POST", "/upload", {}, payload);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "POST /upload " + payload);

  // This 404 is the target's own, relayed; the next one is for a subdomain that no tunnel has
  // registered.
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "demo.localhost", "GET", "/missing").status, 404);
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "other.localhost", "GET", "/").status, 404);
  EXPECT_FALSE(run.hasEnded());
}

TEST_F(DevGatewayLink, ErrorResponsesBecome502) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor closed(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The number must be read before close(); after it, connections to the port are refused.
  const auto deadPort = closed.local_endpoint().port();
  closed.close();
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, {"-tokens", tokens_});
  TunnelRun run(configFor(gw.agentsAddress()), localTunnel("down", deadPort));
  ASSERT_TRUE(run.waitRegistered()) << run.result(0ms);
  auto res = testing::httpRequest(gw.publicAddress(), "down.localhost", "GET", "/");
  EXPECT_EQ(res.status, 502);
  // The 502 carries the agent's error text, with the method and the local URL that failed.
  EXPECT_NE(res.body.find("Get \"http://127.0.0.1:" + std::to_string(deadPort) + "/\""), std::string::npos) << res.body;
}

TEST_F(DevGatewayLink, RefusedRegistrationsEndTheRunWithTheGatewaysText) {
  HttpTestServer local([](const TestRequest&) { return TestResponse{}; });
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, {"-tokens", tokens_});

  Config wrong = configFor(gw.agentsAddress());
  wrong.Token = "not-the-token";
  TunnelRun refused(wrong, localTunnel("demo", local.port()));
  // The comparison is exact, so the gateway's reason must come through with nothing but the prefix
  // added.
  EXPECT_EQ(refused.result(), "registration failed: invalid agent id or token");

  TunnelRun first(configFor(gw.agentsAddress()), localTunnel("demo", local.port()));
  // The first run has to hold the subdomain before the second starts, or either of them could win
  // it.
  ASSERT_TRUE(first.waitRegistered());
  // These credentials are valid, which leaves the taken subdomain as the only reason for a
  // refusal.
  Config other = configFor(gw.agentsAddress());
  other.AgentID = "agent-2";
  other.Token = "secret-2";
  TunnelRun second(other, localTunnel("demo", local.port()));
  EXPECT_EQ(second.result(), "registration failed: subdomain demo is already registered by another agent connection");
  EXPECT_FALSE(first.hasEnded());
}

// Counts what a connection run reports.
struct CountingObserver final : TunnelObserver {
  // Atomic, because the run's threads count while the test's thread reads.
  std::atomic<int> dials{0}, opened{0}, closed{0}, refused{0}, requests{0};
  void dialing() noexcept override { ++dials; }
  void connectionOpened() noexcept override { ++opened; }
  void connectionClosed() noexcept override { ++closed; }
  void registrationRefused() noexcept override { ++refused; }
  void relayed(RelayRecord&&) noexcept override { ++requests; }
};

TEST_F(DevGatewayLink, TheObserverHearsDialsConnectionsRefusalsAndRequests) {
  HttpTestServer local([](const TestRequest&) { return TestResponse{200, {}, "up"}; });
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, {"-tokens", tokens_});

  auto refusedSeen = std::make_shared<CountingObserver>();
  Config wrong = configFor(gw.agentsAddress());
  wrong.Token = "not-the-token";
  TunnelRun refused(wrong, localTunnel("demo", local.port()), refusedSeen);
  // Waiting for the end first makes the counts below final, so they need no polling.
  EXPECT_NE(refused.result(), "(still running)");
  EXPECT_EQ(refusedSeen->dials, 1);
  EXPECT_EQ(refusedSeen->refused, 1);
  // Opened and closed count connections, not registrations: a refused run still reports one of
  // each.
  EXPECT_EQ(refusedSeen->opened, 1);
  EXPECT_EQ(refusedSeen->closed, 1);

  auto seen = std::make_shared<CountingObserver>();
  TunnelRun run(configFor(gw.agentsAddress()), localTunnel("demo", local.port()), seen);
  ASSERT_TRUE(run.waitRegistered()) << run.result(0ms);
  // The connection is reported open before the registration completes, so no wait is needed here.
  EXPECT_EQ(seen->opened, 1);
  EXPECT_EQ(seen->closed, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(testing::httpRequest(gw.publicAddress(), "demo.localhost", "GET", "/").body, "up");
  }
  // The reply reaches the caller before the loop reports it.
  EXPECT_TRUE(eventually([&] { return seen->requests == 3; }));
  // The end is published after connectionClosed(), which is why closed can be compared right after
  // result().
  run.cancel();
  EXPECT_NE(run.result(), "(still running)");
  EXPECT_EQ(seen->closed, 1);
  EXPECT_EQ(seen->dials, 1);
  EXPECT_EQ(seen->refused, 0);

  // A gateway that is not there: dialled, never open.
  auto nobody = std::make_shared<CountingObserver>();
  TunnelRun unreachable(configFor("127.0.0.1:1"), localTunnel("demo", local.port()), nobody);
  EXPECT_NE(unreachable.result(), "(still running)");
  EXPECT_EQ(nobody->dials, 1);
  EXPECT_EQ(nobody->opened, 0);
  EXPECT_EQ(nobody->closed, 0);
}

TEST_F(DevGatewayLink, CancellationClosesTheConnectionAtOnce) {
  HttpTestServer local([](const TestRequest&) { return TestResponse{200, {}, "up"}; });
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, {"-tokens", tokens_});
  TunnelRun run(configFor(gw.agentsAddress()), localTunnel("demo", local.port()));
  ASSERT_TRUE(run.waitRegistered());
  // A request answered first shows that the cancellation hits a tunnel in service, not one still
  // starting.
  ASSERT_EQ(testing::httpRequest(gw.publicAddress(), "demo.localhost", "GET", "/").body, "up");
  run.cancel();
  // This is the text of a connection closed at this end; a gateway that went away would give
  // "EOF".
  EXPECT_NE(run.result().find("use of closed network connection"), std::string::npos);
  // The gateway saw the connection end: the subdomain can be taken again.
  TunnelRun again(configFor(gw.agentsAddress()), localTunnel("demo", local.port()));
  EXPECT_TRUE(again.waitRegistered()) << again.result(0ms);
}

TEST_F(DevGatewayLink, AnInvalidTunnelIsNeverDialled) {
  // Port 0 is no valid local port, and the check must come before the dial.
  TunnelConfig t = localTunnel("demo", 0);
  TunnelRun run(configFor("127.0.0.1:1"), t);
  EXPECT_EQ(run.result(), "puerto local inválido: 0");
}

class TLSLink : public DevGatewayLink {
 protected:
  void SetUp() override {
    // The base writes the token file, which the tests here need as well.
    DevGatewayLink::SetUp();
    ca_.emplace(dir_.path());
    // Both a DNS name and an IP address are in the certificate, so tests can verify the gateway by
    // either.
    cert_ = ca_->issue("gateway", {"gateway.test", "127.0.0.1"});
  }
  // Optional because the CA needs the path of dir_ and is made in SetUp(). As a member of the
  // base, dir_ outlives it.
  std::optional<testing::TestCA> ca_;
  testing::CertFiles cert_;
};

TEST_F(TLSLink, RegistersOverTLS13WithAPrivateCA) {
  // Set before the runs start, since they look up the trusted roots when they dial.
  testing::ScopedEnv trust("SSL_CERT_FILE", ca_->caFile());
  HttpTestServer local([](const TestRequest&) { return TestResponse{200, {}, "tls ok"}; });
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH,
                                {"-tokens", tokens_, "-cert", cert_.certFile, "-key", cert_.keyFile});
  // By name (SNI + host check), and by the IP address taken from Server.
  TunnelRun byName(configFor(gw.agentsAddress(), true, "gateway.test"), localTunnel("named", local.port()));
  TunnelRun byAddress(configFor(gw.agentsAddress(), true, ""), localTunnel("numeric", local.port()));
  ASSERT_TRUE(byName.waitRegistered()) << byName.result(0ms);
  ASSERT_TRUE(byAddress.waitRegistered()) << byAddress.result(0ms);
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "named.localhost", "GET", "/").body, "tls ok");
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "numeric.localhost", "GET", "/").body, "tls ok");
}

// An idle tunnel holds no thread: its run parks the connection and returns;
// whatever the gateway sends then is served on a thread of its own, and the
// run parks again. Over plain TCP and over TLS, whose records may be held
// decrypted or in part while parked.
TEST_F(TLSLink, AnIdleRunParksItsConnectionAndGoesOnWhenTheGatewaySends) {
  testing::ScopedEnv trust("SSL_CERT_FILE", ca_->caFile());
  HttpTestServer local([](const TestRequest& r) { return TestResponse{200, {}, r.method + " " + r.body}; });
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    std::vector<std::string> args = {"-tokens", tokens_};
    // The certificate and key are what turn the gateway to TLS; without them it speaks plain TCP.
    if (tls) args.insert(args.end(), {"-cert", cert_.certFile, "-key", cert_.keyFile});
    testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, args);
    auto seen = std::make_shared<CountingObserver>();
    TunnelRun run(configFor(gw.agentsAddress(), tls, "gateway.test"), localTunnel("idle", local.port()), seen,
                  TunnelRun::Parks::MayPark);
    ASSERT_TRUE(run.waitRegistered());
    // True only once runTunnel() has returned without an error, so the run's first thread no
    // longer serves the connection.
    ASSERT_TRUE(run.parked());
    // The count belongs to the whole process, so a run left parked by an earlier test would show
    // up here.
    EXPECT_EQ(Parking::shared()->connections(), 1u);

    EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "idle.localhost", "GET", "/").body, "GET ");
    const std::string payload(300000, 'p');
    // A body this large arrives in many pieces, so the serving thread must put the whole frame
    // together before the run may park again.
    EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "idle.localhost", "POST", "/", {}, payload).body,
              "POST " + payload);
    EXPECT_TRUE(eventually([&] { return seen->requests == 2; }));
    // Idle again: parked again, still connected.
    EXPECT_TRUE(eventually([&] { return Parking::shared()->connections() == 1; }));
    // A second round after parking again: going back to idle must leave the connection able to
    // wake once more.
    EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "idle.localhost", "GET", "/").body, "GET ");
    EXPECT_FALSE(run.hasEnded());
    EXPECT_EQ(seen->closed, 0);

    // A stop reaches the parked connection; its end is reported once the
    // connection is closed, so the subdomain is free again at once.
    EXPECT_TRUE(eventually([&] { return Parking::shared()->connections() == 1; }));
    // The wait above matters: the GET before it took the connection out of parking, and this stop
    // is meant to find it parked.
    run.cancel();
    EXPECT_NE(run.result().find("use of closed network connection"), std::string::npos);
    EXPECT_EQ(seen->closed, 1);
    EXPECT_EQ(Parking::shared()->connections(), 0u);
    // The ended run still exists in this scope, so the new registration shows that its connection,
    // not just its object, is gone.
    TunnelRun again(configFor(gw.agentsAddress(), tls, "gateway.test"), localTunnel("idle", local.port()));
    EXPECT_TRUE(again.waitRegistered()) << again.result(0ms);
  }
}

// Releases a latch on the way out, so that a failed test never leaves the
// local server's handler waiting.
struct ReleaseOnExit {
  // A reference, so the latch must be declared before this object. On the normal path the test has
  // already released it, and release() runs a second time here.
  testing::Latch& latch;
  ~ReleaseOnExit() { latch.release(); }
};

// A stop (a restart of the tunnels, or the agent's stop) does not lose the
// answers of the requests being forwarded: they reach their callers, and
// then the connection closes. A request still running when the answer window
// ends is lost with the connection, as before; the next run registers the
// tunnel again and serves. Over plain TCP and TLS, for a run that serves on
// its own thread and one that may park its idle connection.
TEST_F(TLSLink, AStopWritesTheAnswersInFlightAndThenCloses) {
  testing::ScopedEnv trust("SSL_CERT_FILE", ca_->caFile());
  for (const bool tls : {false, true}) {
    for (const auto parks : {TunnelRun::Parks::No, TunnelRun::Parks::MayPark}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain TCP") + (parks == TunnelRun::Parks::No ? "" : ", may park"));
      // Two latches let the ordinary answers go while "/slow" stays held beyond the answer window.
      testing::Latch answer, slow;
      HttpTestServer local([&](const TestRequest& r) {
        (r.target == "/slow" ? slow : answer).wait();
        return testing::CallersInFlight::answerOf(r);
      });
      // Declared after the server and so destroyed before it: the handlers are let go before the
      // server's own end.
      ReleaseOnExit releaseAnswers{answer}, releaseSlow{slow};
      std::vector<std::string> args = {"-tokens", tokens_};
      if (tls) args.insert(args.end(), {"-cert", cert_.certFile, "-key", cert_.keyFile});
      testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, args);
      auto seen = std::make_shared<CountingObserver>();
      TunnelRun run(configFor(gw.agentsAddress(), tls, "gateway.test"), localTunnel("demo", local.port()), seen, parks);
      ASSERT_TRUE(run.waitRegistered()) << run.result(0ms);

      testing::CallersInFlight callers(gw.publicAddress(), "demo.localhost");
      // Every call must have reached the target before the stop; one still on its way would not
      // count as in flight.
      ASSERT_TRUE(local.waitForRequests(testing::CallersInFlight::kCalls, kPatience));
      run.cancel();  // the stop has reached the connection when this returns
      // No ordinary answer exists until now, so each one is written by a connection that has
      // already been told to stop.
      answer.release();
      callers.expectAnsweredButTheSlowOneLost();
      // The run ends although "/slow" is still held: the answer window, not the last request,
      // decides when it closes.
      EXPECT_NE(run.result().find("use of closed network connection"), std::string::npos);
      EXPECT_EQ(seen->closed, 1);
      // Frees the handler that is still waiting; its caller has already lost the connection.
      slow.release();

      // Registering the same subdomain works only if the gateway has let go of the previous
      // connection.
      TunnelRun next(configFor(gw.agentsAddress(), tls, "gateway.test"), localTunnel("demo", local.port()));
      ASSERT_TRUE(next.waitRegistered()) << next.result(0ms);
      const auto after = testing::httpRequest(gw.publicAddress(), "demo.localhost", "GET", "/after");
      EXPECT_EQ(after.status, 200) << after.body;
      EXPECT_EQ(after.body, "GET /after ");
    }
  }
}

TEST_F(DevGatewayLink, AParkedRunEndsWhenTheGatewayGoes) {
  HttpTestServer local([](const TestRequest&) { return TestResponse{200, {}, "up"}; });
  // Optional, so that the test can end the gateway midway. The vector is spelled out because a
  // braced list cannot be forwarded through in_place.
  std::optional<testing::DevGatewayProcess> gw(std::in_place, VORTLIN_DEVGATEWAY_PATH,
                                               std::vector<std::string>{"-tokens", tokens_});
  TunnelRun run(configFor(gw->agentsAddress()), localTunnel("demo", local.port()), nullptr, TunnelRun::Parks::MayPark);
  ASSERT_TRUE(run.waitRegistered());
  ASSERT_TRUE(run.parked());
  // No thread of the run is reading at this point, so the parking itself has to notice that the
  // peer has gone.
  gw.reset();
  EXPECT_NE(run.result(), "(still running)");
  // Checked without polling: the connection must have left the parking before the end is reported.
  EXPECT_EQ(Parking::shared()->connections(), 0u);
}

TEST_F(TLSLink, RefusesWrongNamesUntrustedCertificatesAndPlainGateways) {
  HttpTestServer local([](const TestRequest&) { return TestResponse{}; });
  testing::DevGatewayProcess tlsGateway(VORTLIN_DEVGATEWAY_PATH,
                                        {"-tokens", tokens_, "-cert", cert_.certFile, "-key", cert_.keyFile});
  {
    // An empty file holds no root, so even the right certificate has nothing to be verified
    // against. The inner scope keeps this setting from the cases below.
    testing::ScopedEnv untrusted("SSL_CERT_FILE", dir_.write("empty.pem", ""));
    TunnelRun run(configFor(tlsGateway.agentsAddress(), true, "gateway.test"), localTunnel("demo", local.port()));
    EXPECT_NE(run.result().find("certificate verify failed"), std::string::npos);
  }
  testing::ScopedEnv trust("SSL_CERT_FILE", ca_->caFile());
  // The CA is trusted now and "other.test" is not in the certificate, so the name is the only
  // thing left to fail.
  TunnelRun wrongName(configFor(tlsGateway.agentsAddress(), true, "other.test"), localTunnel("demo", local.port()));
  const std::string text = wrongName.result();
  EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  EXPECT_NE(text.find("hostname mismatch"), std::string::npos) << text;

  testing::DevGatewayProcess plainGateway(VORTLIN_DEVGATEWAY_PATH, {"-tokens", tokens_});
  // The client starts a TLS handshake with a gateway that expects frames, so the failure must
  // carry the "tls: " prefix.
  TunnelRun plain(configFor(plainGateway.agentsAddress(), true, "gateway.test"), localTunnel("demo", local.port()));
  EXPECT_NE(plain.result().find("tls: "), std::string::npos);
}

// The trusted roots are shared by the connections, but a change of the trust
// locations reaches the next connection even while an earlier one stays up.
TEST_F(TLSLink, ChangedTrustReachesNewConnectionsWhileOthersStayUp) {
  HttpTestServer local([](const TestRequest&) { return TestResponse{200, {}, "up"}; });
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH,
                                {"-tokens", tokens_, "-cert", cert_.certFile, "-key", cert_.keyFile});
  testing::ScopedEnv trust("SSL_CERT_FILE", ca_->caFile());
  TunnelRun first(configFor(gw.agentsAddress(), true, "gateway.test"), localTunnel("first", local.port()));
  // The first run must have verified the gateway before the trust changes below, or it would be
  // judged by the empty file.
  ASSERT_TRUE(first.waitRegistered()) << first.result(0ms);
  {
    testing::ScopedEnv untrusted("SSL_CERT_FILE", dir_.write("empty.pem", ""));
    // The first connection is still up with the good roots. If this run reused them, it would
    // register instead of failing.
    TunnelRun second(configFor(gw.agentsAddress(), true, "gateway.test"), localTunnel("second", local.port()));
    EXPECT_NE(second.result().find("certificate verify failed"), std::string::npos);
  }
  // The empty file is out of force again, so the same gateway must now be accepted.
  TunnelRun third(configFor(gw.agentsAddress(), true, "gateway.test"), localTunnel("third", local.port()));
  ASSERT_TRUE(third.waitRegistered()) << third.result(0ms);
  // The first tunnel still answers, so neither change of trust disturbed a connection already
  // made.
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "first.localhost", "GET", "/").body, "up");
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "third.localhost", "GET", "/").body, "up");
}

TEST_F(TLSLink, RefusesAGatewayThatOffersOnlyTLS12) {
  testing::ScopedEnv trust("SSL_CERT_FILE", ca_->caFile());
  // The certificate is the good one and its CA is trusted, which leaves the TLS version as the
  // only cause of a refusal.
  auto ctx = TLSServerContext::load(cert_.certFile, cert_.keyFile, TLSServerContext::Versions::TLS12Only);
  ASSERT_TRUE(ctx.has_value());
  auto listener = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::promise<std::string> serverSide;
  std::thread server([&] {
    auto conn = (*listener)->accept();
    if (!conn) return serverSide.set_value(conn.error().message());
    // The server has to take part in the handshake for the agent to receive a refusal about the
    // version.
    auto r = Listener::handshakeAsServer(**conn, **ctx, kPatience);
    serverSide.set_value(r ? "handshake succeeded" : r.error().message());
  });
  // Nothing needs to listen on 8080: the run ends in the handshake, before any request could be
  // forwarded.
  TunnelRun run(configFor((*listener)->address(), true, "gateway.test"), localTunnel("demo", 8080));
  const std::string text = run.result();
  EXPECT_NE(text.find("tls: "), std::string::npos) << text;
  EXPECT_NE(text.find("protocol version"), std::string::npos) << text;
  // Between the thread's start and this join stand only EXPECTs. Leaving the test early with the
  // thread still joinable would terminate the process.
  server.join();
  EXPECT_NE(serverSide.get_future().get(), "handshake succeeded");
}

// A gateway scripted by the test: it accepts one agent and lets the test
// read and write frames on that connection.
class ScriptedGateway {
 public:
  // Listening starts here, so an agent may dial address() before acceptAgent() is called. Failures
  // throw, because ASSERT cannot be used in a constructor.
  ScriptedGateway() {
    auto l = Listener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
  }
  std::string address() const { return listener_->address(); }
  // Accepts the agent and reads its "register" frame.
  message acceptAgent() {
    auto conn = listener_->accept();
    if (!conn) throw std::runtime_error(conn.error().message());
    conn_ = *conn;
    // send() and read() go through this object, so both need acceptAgent() to have run first.
    tc_ = std::make_unique<tunnelConn>(conn_);
    return read().value();
  }
  // ASSERT leaves only this helper when it fails; the calling test goes on with the failure
  // recorded.
  void send(const message& m) { ASSERT_TRUE(tc_->write(m).has_value()); }
  Result<message> read() { return readFrame(tc_->reader()); }
  // Bypasses the frame writer, so a test can send bytes that form no valid frame.
  void sendRaw(const std::string& bytes) { ASSERT_TRUE(conn_->writeAll(bytes).has_value()); }
  void close() { conn_->close(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<NetConn> conn_;
  std::unique_ptr<tunnelConn> tc_;
};

// The other fields keep their defaults; an empty error gives a refusal without text.
message typed(std::string type, std::string error = "") {
  message m;
  m.Type = std::move(type);
  m.Error = std::move(error);
  return m;
}

message requestFor(std::string id, std::string path) {
  message m = typed("request");
  m.RequestID = std::move(id);
  m.Method = "GET";
  m.Path = std::move(path);
  return m;
}

TEST(ScriptedLink, SendsTheRegistrationAndJudgesTheReply) {
  struct Case {
    const char* name;
    message reply;
    // For a refusal this is the prefix followed by the reply's Error. Replies without one, such as
    // "Registered" or an early request, give the bare prefix.
    std::string want;  // "" means registered
  } cases[] = {
      {"registered", typed("registered"), ""},
      {"refusal with text", typed("error", "bad token"), "registration failed: bad token"},
      {"refusal without text", typed("error"), "registration failed: "},
      {"wrong letter case", typed("Registered"), "registration failed: "},
      {"request before registered", requestFor("1", "/"), "registration failed: "},
  };
  for (const auto& c : cases) {
    ScriptedGateway gw;
    Config cfg = configFor(gw.address());
    // With an empty token the registration below has no token field at all.
    cfg.Token = "";
    TunnelRun run(cfg, localTunnel("Demo", 8080));
    const message hello = gw.acceptAgent();
    // An exact comparison: it fixes the order of the fields and shows that "Demo" is sent with its
    // capital letter.
    EXPECT_EQ(encodeMessage(hello), R"({"type":"register","agent_id":"agent-1","subdomain":"Demo"})") << c.name;
    gw.send(c.reply);
    if (c.want.empty()) {
      EXPECT_TRUE(run.waitRegistered()) << c.name;
      // The close falls between two frames, so the run ends with "EOF", not "unexpected EOF".
      gw.close();
      EXPECT_EQ(run.result(), "EOF") << c.name;
    } else {
      // The gateway's side is still open here, so the run has to end because of the reply alone.
      EXPECT_EQ(run.result(), c.want) << c.name;
    }
  }
}

TEST(ScriptedLink, IgnoresOtherFramesAndAnswersInCompletionOrder) {
  testing::SlowTarget local;
  ScriptedGateway gw;
  TunnelRun run(configFor(gw.address()), localTunnel("demo", local.port()));
  // Only the order matters here: the registration must be read before the reply is sent, and its
  // content is not used.
  gw.acceptAgent();
  gw.send(typed("registered"));
  ASSERT_TRUE(run.waitRegistered());

  gw.send(typed("ping"));
  message wrongCase = requestFor("ignored", "/never");
  // Frame types are compared by exact letter case, so this frame must be passed over like the ping
  // before it.
  wrongCase.Type = "Request";
  gw.send(wrongCase);
  gw.send(requestFor("slow-1", "/slow"));
  // The slow request must be at the target before the fast one is sent, or the order of the
  // answers would prove nothing.
  ASSERT_TRUE(local.waitForRequests(1, kPatience));
  gw.send(requestFor("fast-2", "/fast"));

  auto first = gw.read();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The later request is answered first: a request that is still waiting must not hold up the
  // others.
  EXPECT_EQ(first->RequestID, "fast-2");
  EXPECT_EQ(first->Body, base64::encode("/fast"));
  // Only now can "/slow" be answered, so its frame cannot have come before this point.
  local.release();
  auto second = gw.read();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->RequestID, "slow-1");
  EXPECT_EQ(second->Body, base64::encode("/slow"));

  EXPECT_EQ(local.requestCount(), 2u);  // the ping and the "Request" reached nothing
  EXPECT_FALSE(run.hasEnded());
  // One more unknown type just before the close: the run must pass over it and still report a
  // plain "EOF".
  gw.send(typed("x"));
  gw.close();
  EXPECT_EQ(run.result(), "EOF");
}

TEST(ScriptedLink, ABadFrameEndsTheRun) {
  struct Case {
    const char* name;
    // A frame is four length bytes, the highest first, and then JSON: 0 0 0 0x0a means 10, the
    // size of {"type":5}. The explicit lengths keep the zero bytes in the strings.
    std::string bytes;
    // Empty means that the exact text is left open and need only mention "json".
    std::string want;
  } cases[] = {
      {"zero length", std::string(4, '\0'), "invalid frame size: 0"},
      {"wrong kind", std::string("\0\0\0\x0a", 4) + R"({"type":5})", ""},
      {"cut inside the length", std::string("\0\0", 2), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptedGateway gw;
    TunnelRun run(configFor(gw.address()), localTunnel("demo", 8080));
    gw.acceptAgent();
    gw.send(typed("registered"));
    ASSERT_TRUE(run.waitRegistered());
    gw.sendRaw(c.bytes);
    // With two of four length bytes the reader would go on waiting, so this case needs the close.
    // The other two must end the run while the connection is open.
    if (c.want == "unexpected EOF") gw.close();
    const std::string text = run.result();
    if (c.want.empty()) {
      EXPECT_NE(text, "(still running)") << c.name;
      EXPECT_NE(text.find("json"), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

// A plain connect that cannot complete is abandoned on cancellation.
TEST(Dial, APendingPlainConnectIsAbandonedOnCancellation) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor full(ioc);
  // Opened, bound and put to listen step by step so that the backlog can be 0. Nothing ever calls
  // accept(), so the queue never empties.
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const std::string address = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  // Fill the accept queue; once it is full the kernel ignores new SYNs.
  std::vector<std::shared_ptr<NetConn>> fillers;
  // The loop stops at the first dial that times out. The connections made are kept, so that they
  // go on occupying the queue.
  for (int i = 0; i < 8; ++i) {
    auto c = dialTCP(address, 200ms, {});
    if (!c) break;
    fillers.push_back(*c);
  }
  // Tests the premise: if this dial still connects, a pending connect cannot be produced here and
  // the test is skipped.
  auto probe = dialTCP(address, 200ms, {});
  if (probe.has_value()) GTEST_SKIP() << "this kernel completes every connect; nothing stays pending";
  ASSERT_EQ(probe.error().message(), "dial tcp " + address + ": i/o timeout");

  std::stop_source stop;
  std::promise<std::string> result;
  std::thread dialer([&] {
    // Five minutes put the time limit out of the way, so a prompt end can come only from the stop.
    auto c = dialTCP(address, std::chrono::minutes(5), stop.get_token());
    result.set_value(c ? "connected" : c.error().message());
  });
  // Nothing orders this against the dial's start: a stop that comes before the connect must cancel
  // it just like one that comes during it.
  stop.request_stop();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  // The text differs from the "i/o timeout" of the probe above, which tells a cancellation from an
  // expired limit.
  EXPECT_EQ(future.get(), "dial tcp " + address + ": operation was canceled");
  dialer.join();
}

}  // namespace
}  // namespace vortlin
