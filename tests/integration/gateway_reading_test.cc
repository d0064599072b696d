// The forwarding loop reading the gateway connection itself (serve()), over
// loopback, plain TCP and TLS, both ends made by the code under test: frames
// cut anyhow and many in one piece, a frame that arrives slowly while replies
// leave, the ends of a connection at every point of a frame, a stop while
// idle and while transfers run, transfers that outlive the connection, a
// gateway that writes without reading while replies wait for it, and the
// threads a connection run keeps.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "link/dial.h"
#include "link/forwarding_loop.h"
#include "link/frame.h"
#include "link_server/listener.h"
#include "support/eventually.h"
#include "support/gateway_listener.h"
#include "support/http_test_server.h"
#include "support/recording_observer.h"
#include "support/slow_target.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/thread_count.h"
#include "sys/socket_handle.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HttpTestServer;
using testing::kPatience;
using testing::threadCount;
using testing::TestRequest;
using testing::TestResponse;

message requestFor(std::string id, std::string path, std::string body = "") {
  message m;
  m.Type = "request";
  m.RequestID = std::move(id);
  m.Method = body.empty() ? "GET" : "POST";
  m.Path = std::move(path);
  m.Body = base64::encode(body);
  return m;
}

// A whole frame, length field included.
std::string frameOf(const message& m) {
  std::string out;
  beginFrame(out);
  appendMessageJSON(out, m);
  EXPECT_TRUE(endFrame(out).has_value());
  return out;
}

using testing::RecordingObserver;

// One gateway connection: the gateway's end, driven by the test, and the
// agent's end, served by a forwarding loop on a thread of its own.
class Served {
 public:
  Served(std::shared_ptr<NetConn> gateway, std::shared_ptr<NetConn> agent, const std::string& localURL,
         std::chrono::milliseconds timeout, std::shared_ptr<TunnelObserver> observer)
      : gateway_(std::move(gateway)), gatewayFrames_(gateway_), agent_(std::move(agent)) {
    auto tc = std::make_shared<tunnelConn>(agent_);
    auto target = std::make_shared<const LocalTarget>(LocalTarget::parse(localURL));
    ended_ = std::async(std::launch::async, [tc, target, timeout, observer] {
      return ForwardingLoop::serve(tc, target, timeout, observer).message();
    });
  }
  ~Served() {
    gateway_->close();
    agent_->close();
    if (ended_.valid()) ended_.wait();
  }

  void send(std::string_view bytes) { ASSERT_TRUE(gateway_->writeAll(bytes).has_value()); }
  // The gateway's next frame; a failure when none came within kPatience.
  Result<message> read() {
    auto next = std::async(std::launch::async, [this] { return readFrame(gatewayFrames_.reader()); });
    if (next.wait_for(kPatience) != std::future_status::ready) gateway_->close();
    return next.get();
  }
  void closeGatewayEnd() { gateway_->close(); }
  void closeAgentEnd() { agent_->close(); }
  // How serve() ended, waiting up to `timeout`; "(still serving)" otherwise.
  std::string ended(std::chrono::milliseconds timeout = kPatience) {
    if (ended_.wait_for(timeout) != std::future_status::ready) return "(still serving)";
    return ended_.get();
  }

 private:
  std::shared_ptr<NetConn> gateway_;
  tunnelConn gatewayFrames_;
  std::shared_ptr<NetConn> agent_;
  std::future<std::string> ended_;
};

// Plain TCP or TLS, as the parameter says.
class GatewayReading : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gateway_.emplace();
    if (!gateway_->connectionsHaveReadinessSocket()) GTEST_SKIP() << "connections are read on their I/O thread here";
  }

  bool tls() const { return GetParam(); }

  // `socketBuffer`: when not 0, both ends' socket buffers are that small
  // (and no longer grow), so that little traffic fills them.
  std::unique_ptr<Served> serve(const std::string& localURL, std::chrono::milliseconds timeout = 30s,
                                std::shared_ptr<TunnelObserver> observer = nullptr, int socketBuffer = 0) {
    auto accepted = gateway_->acceptOne(tls());
    auto agent = gateway_->dial(tls());
    auto gateway = accepted.get();
    EXPECT_TRUE(agent.has_value()) << agent.error().message();
    EXPECT_TRUE(gateway.has_value()) << gateway.error().message();
    if (!agent || !gateway) return nullptr;
    if (socketBuffer != 0) {
      for (const auto& end : {*agent, *gateway}) {
        const sys::SocketHandle s = *end->readinessSocket();
        EXPECT_EQ(::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer), 0);
        EXPECT_EQ(::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer), 0);
      }
    }
    return std::make_unique<Served>(*gateway, *agent, localURL, timeout, std::move(observer));
  }

  std::optional<testing::GatewayListener> gateway_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, GatewayReading, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// Frames written whole, many in one write (over TLS: one record), or cut at
// every byte or at odd sizes, so that reads end anywhere in a length field,
// a body, a TLS record: each request is answered once and whole.
TEST_P(GatewayReading, FramesCutAnyWayOrManyInOneWriteAreAllAnswered) {
  HttpTestServer local([](const TestRequest& r) { return TestResponse{200, {}, r.target + ":" + r.body}; });
  const std::string big(100'000, 'b');
  struct Case {
    const char* name;
    std::size_t piece;  // bytes per write; 0: everything in one write
  } cases[] = {{"one write", 0}, {"every byte", 1}, {"pieces of 7", 7}, {"pieces of 16383", 16383}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(local.url());
    ASSERT_TRUE(served);
    std::string stream;
    stream += frameOf(requestFor("small", "/small"));
    message ping;
    ping.Type = "ping";
    stream += frameOf(ping);  // passed over
    stream += frameOf(requestFor("big", "/big", c.piece == 1 ? big.substr(0, 3000) : big));
    stream += frameOf(requestFor("last", "/last"));
    const std::size_t piece = c.piece == 0 ? stream.size() : c.piece;
    for (std::size_t at = 0; at < stream.size(); at += piece) served->send(std::string_view(stream).substr(at, piece));

    std::map<std::string, message> replies;
    for (int i = 0; i < 3; ++i) {
      auto reply = served->read();
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      replies[reply->RequestID] = *reply;
    }
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies["small"].Body, base64::encode("/small:"));
    EXPECT_EQ(replies["big"].Body, base64::encode("/big:" + (c.piece == 1 ? big.substr(0, 3000) : big)));
    EXPECT_EQ(replies["last"].Body, base64::encode("/last:"));
    EXPECT_EQ(served->ended(0ms), "(still serving)");
  }
}

// A frame whose body has only partly arrived holds nothing up: a transfer
// that ends meanwhile is answered, and the frame is forwarded once whole.
TEST_P(GatewayReading, AFrameArrivingSlowlyHoldsUpNoReply) {
  testing::SlowTarget local;
  auto served = serve(local.url());
  ASSERT_TRUE(served);
  served->send(frameOf(requestFor("slow", "/slow")));
  ASSERT_TRUE(local.waitForRequests(1, kPatience));

  const std::string second = frameOf(requestFor("second", "/second", std::string(50'000, 's')));
  served->send(second.substr(0, 2));       // half a length field
  served->send(second.substr(2, 20'000));  // and part of the body
  local.release();
  auto first = served->read();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->RequestID, "slow");
  EXPECT_EQ(first->Body, base64::encode("/slow"));

  served->send(second.substr(20'002));
  auto reply = served->read();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->RequestID, "second");
  EXPECT_EQ(reply->Body, base64::encode("/second"));
  EXPECT_EQ(local.requestCount(), 2u);
}

// A gateway that writes all its requests before it reads any reply, with
// more bytes each way than the sockets buffer: the replies the gateway does
// not take yet must not stop the loop reading, or both ends would wait on
// each other for ever. Every request is answered, whole and in full.
TEST_P(GatewayReading, RepliesTheGatewayDoesNotTakeYetHoldUpNoReading) {
  HttpTestServer local([](const TestRequest& r) { return TestResponse{200, {}, r.target + ":" + r.body}; });
  auto observer = std::make_shared<RecordingObserver>();
  auto served = serve(local.url(), 30s, observer, 32 * 1024);
  ASSERT_TRUE(served);
  constexpr int kRequests = 16;
  const std::string body(128 * 1024, 'q');  // 2.7 MiB each way in all, as Base64
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRequests && !::testing::Test::HasFatalFailure(); ++i) {
      const std::string id = std::to_string(i);
      served->send(frameOf(requestFor(id, "/" + id, body)));
    }
  });
  if (writing.wait_for(kPatience) != std::future_status::ready) {
    served->closeGatewayEnd();  // frees the writer
    FAIL() << "the gateway's writes were not read while the agent's replies waited";
  }
  std::map<std::string, std::size_t> bodySizes;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = served->read();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    bodySizes[reply->RequestID] = reply->Body.size();
    if (reply->RequestID == "7") {
      EXPECT_EQ(reply->Body, base64::encode("/7:" + body));
    }
  }
  ASSERT_EQ(bodySizes.size(), std::size_t{kRequests});
  for (const auto& [id, size] : bodySizes) {
    EXPECT_EQ(size, base64::encodedLength(1 + id.size() + 1 + body.size())) << id;
  }
  // Each reply is reported once the connection took it whole.
  ASSERT_TRUE(eventually([&] { return observer->record("15").has_value(); }));
  EXPECT_EQ(observer->record("0")->status, 200);
  EXPECT_EQ(served->ended(0ms), "(still serving)");
}

// The gateway's end of the stream or a bad frame ends serve() with readFrame's
// words, wherever it falls.
TEST_P(GatewayReading, TheConnectionsEndAnywhereInAFrameIsReportedAsReadFrameWouldSayIt) {
  HttpTestServer local([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  const std::string whole = frameOf(requestFor("x", "/x"));
  struct Case {
    const char* name;
    std::string bytes;  // sent, then the gateway's end is closed
    std::string want;
  } cases[] = {
      {"nothing", "", "EOF"},
      {"after a frame", whole, "EOF"},
      {"inside the length field", whole + whole.substr(0, 3), "unexpected EOF"},
      {"right after the length field", whole.substr(0, 4), "EOF"},
      {"inside the body", whole.substr(0, 9), "unexpected EOF"},
      {"one byte short", whole.substr(0, whole.size() - 1), "unexpected EOF"},
      {"a length of 0", std::string(4, '\0'), "invalid frame size: 0"},
      {"a length above the limit", std::string("\x01\x00\x00\x01", 4), "invalid frame size: 16777217"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve(local.url());
    ASSERT_TRUE(served);
    if (!c.bytes.empty()) served->send(c.bytes);
    if (c.want.starts_with("invalid")) {
      // Nothing more is read: the run ends before the gateway's end does.
      EXPECT_EQ(served->ended(), c.want);
      continue;
    }
    if (c.bytes.size() >= whole.size()) {
      auto reply = served->read();  // the whole frame before the end was forwarded
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(reply->RequestID, "x");
    }
    served->closeGatewayEnd();
    EXPECT_EQ(served->ended(), c.want);
  }
}

// Closing the agent's end (what a stop does) ends serve() at once with the
// closed connection's text, idle or with a transfer in flight; the transfer
// is not cancelled and is still reported once it ends.
TEST_P(GatewayReading, ClosingTheConnectionEndsServingAtOnceWhateverIsInFlight) {
  testing::SlowTarget local;
  {
    auto idle = serve(local.url());
    ASSERT_TRUE(idle);
    idle->closeAgentEnd();
    EXPECT_NE(idle->ended().find("use of closed network connection"), std::string::npos);
  }
  auto observer = std::make_shared<RecordingObserver>();
  auto busy = serve(local.url(), 30s, observer);
  ASSERT_TRUE(busy);
  busy->send(frameOf(requestFor("slow", "/slow")));
  ASSERT_TRUE(local.waitForRequests(1, kPatience));
  busy->closeAgentEnd();
  EXPECT_NE(busy->ended().find("use of closed network connection"), std::string::npos);
  EXPECT_FALSE(observer->record("slow").has_value());
  local.release();
  ASSERT_TRUE(eventually([&] { return observer->record("slow").has_value(); }));
  EXPECT_EQ(observer->record("slow")->status, 200);
}

// When the gateway ends the connection with transfers in flight, serve()
// returns at once; the transfers go on without it until their time limit.
TEST_P(GatewayReading, TransfersInFlightOutliveTheConnectionUntilTheirLimit) {
  testing::SlowTarget local("/stuck");
  auto observer = std::make_shared<RecordingObserver>();
  auto served = serve(local.url(), 500ms, observer);
  ASSERT_TRUE(served);
  served->send(frameOf(requestFor("stuck", "/stuck")));
  ASSERT_TRUE(local.waitForRequests(1, kPatience));
  served->closeGatewayEnd();
  EXPECT_EQ(served->ended(), "EOF");
  ASSERT_TRUE(eventually([&] { return observer->record("stuck").has_value(); }));
  const RelayRecord stuck = *observer->record("stuck");
  EXPECT_EQ(stuck.status, 0);
  EXPECT_NE(stuck.error.find("timed out"), std::string::npos) << stuck.error;
}

// A served connection costs its caller's thread and no other: twenty
// connections add twenty threads (their callers'), not forty.
TEST_P(GatewayReading, AServedConnectionKeepsNoThreadOfItsOwn) {
  HttpTestServer local([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  const std::size_t before = threadCount();
  constexpr std::size_t kConnections = 20;
  std::vector<std::unique_ptr<Served>> served;
  for (std::size_t i = 0; i < kConnections; ++i) {
    served.push_back(serve(local.url()));
    ASSERT_TRUE(served.back());
    served.back()->send(frameOf(requestFor("r", "/r")));
    auto reply = served.back()->read();
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
  }
  // The local server's threads for its connections are not the agent's.
  const std::size_t serverThreads = local.connectionCount();
  EXPECT_LE(threadCount(), before + kConnections + serverThreads + 2);
}

}  // namespace
}  // namespace vortlin
