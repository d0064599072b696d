// The development gateway, driven by a hand-written agent: what it puts in
// "request" frames and how it answers public callers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "link/frame.h"
#include "link/net_conn.h"
#include "link/tunnel_conn.h"
#include "support/devgateway_process.h"
#include "support/http_test_server.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

// Tests the development gateway from both of its sides at once: a fake agent registers a subdomain
// and exchanges frames by hand, while public HTTP requests run on threads of their own. A caller
// stays blocked until the agent answers, so the steps keep one order: connect, start the request,
// take its frame with next(), reply under the same RequestID, then collect the caller's result
// from the future. Refusals and unknown names are answered by the gateway alone and need no agent
// step.
class FakeAgent {
 public:
  // Connects and registers `subdomain`; returns the gateway's reply.
  message connect(const std::string& address, const std::string& subdomain) {
    // The empty stop token leaves the 30 s limit as the dial's only bound. Failures throw because
    // gtest's ASSERT macros work only in functions returning void.
    auto c = dialTCP(address, 30s, {});
    if (!c) throw std::runtime_error(c.error().message());
    conn_ = *c;
    tc_ = std::make_unique<tunnelConn>(conn_);
    message hello;
    hello.Type = "register";
    hello.AgentID = "a";
    hello.Token = "t";
    hello.Subdomain = subdomain;
    if (!tc_->write(hello)) throw std::runtime_error("register write failed");
    return readFrame(tc_->reader()).value();
  }
  Result<message> next() { return readFrame(tc_->reader()); }
  // A failed ASSERT_TRUE returns from this method only; the calling test records the failure and
  // runs on.
  void reply(const message& m) { ASSERT_TRUE(tc_->write(m).has_value()); }
  void close() { conn_->close(); }

 private:
  std::shared_ptr<NetConn> conn_;
  std::unique_ptr<tunnelConn> tc_;
};

// Runs a public request on its own thread.
std::future<testing::TestHTTPResult> publicRequest(const std::string& address, const std::string& host,
                                                   const std::string& method, const std::string& target,
                                                   testing::HeaderList headers = {}, std::string body = "") {
  // The task copies its arguments, since callers pass temporaries. With a deferred launch nothing
  // would be sent before get(), and an agent waiting in next() would never see a frame.
  return std::async(std::launch::async, [=] {
    return testing::httpRequest(address, host, method, target, headers, body);
  });
}

TEST(DevGateway, RelaysRequestsAsFramesAndAnswersFromTheResponse) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "shop").Type, "registered");

  auto pending = publicRequest(gw.publicAddress(), "shop.localhost:8000", "POST", "/cart?id=1",
                               {{"x-custom", "1"}, {"X-Custom", "2"}}, "payload");
  auto request = agent.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->Type, "request");
  EXPECT_FALSE(request->RequestID.empty());
  EXPECT_EQ(request->Method, "POST");
  EXPECT_EQ(request->Path, "/cart?id=1");
  // The two spellings of the header must merge under one key, with the values in the order they
  // were sent.
  EXPECT_EQ(request->Headers.at("X-Custom"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(request->Headers.count("Host"), 0u);
  EXPECT_EQ(request->Headers.count("Content-Length"), 0u);
  EXPECT_EQ(base64::decode(request->Body).value(), "payload");

  message response;
  response.Type = "response";
  response.RequestID = request->RequestID;
  response.StatusCode = 418;
  response.Headers["X-Answer"] = {"a", "b"};
  response.Headers["Content-Length"] = {"999"};  // describes the target's body, not this one
  response.Body = base64::encode("teapot");
  agent.reply(response);
  auto res = pending.get();
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "teapot");
  // "teapot" is 6 bytes. Passing on the agent's 999 would leave the caller waiting for 993 bytes
  // that never come.
  EXPECT_EQ(res.header("Content-Length"), "6");
  EXPECT_EQ(res.header("X-Answer"), "a");

  // Every request gets a fresh id.
  auto second = publicRequest(gw.publicAddress(), "shop.localhost", "GET", "/");
  auto request2 = agent.next();
  ASSERT_TRUE(request2.has_value());
  EXPECT_NE(request2->RequestID, request->RequestID);
  EXPECT_EQ(request2->Method, "GET");
  // Only the id changes: it ties the reply to the waiting caller, so the rest of the first
  // response can be reused.
  response.RequestID = request2->RequestID;
  agent.reply(response);
  EXPECT_EQ(second.get().status, 418);
}

TEST(DevGateway, AnswersFailuresWith502AndUnknownNamesWith404) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "shop").Type, "registered");
  // No agent holds this name, so no frame has to be answered and the request can run on the test's
  // own thread.
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "nobody.localhost", "GET", "/").status, 404);

  struct Case {
    const char* name;
    std::function<void(message&)> shape;
    // The gateway ends the error text with a newline. "abc" is three characters, not a padded
    // group of four, so decoding fails although the status is 200.
    std::string body;
  } cases[] = {
      {"error response", [](message& m) { m.Error = "Get \"http://127.0.0.1:1/\": refused"; },
       "Get \"http://127.0.0.1:1/\": refused\n"},
      {"invalid body", [](message& m) { m.StatusCode = 200; m.Body = "abc"; }, "invalid response body\n"},
  };
  for (const auto& c : cases) {
    auto pending = publicRequest(gw.publicAddress(), "shop.localhost", "GET", "/");
    auto request = agent.next();
    ASSERT_TRUE(request.has_value());
    message reply;
    reply.Type = "response";
    reply.RequestID = request->RequestID;
    c.shape(reply);
    agent.reply(reply);
    auto res = pending.get();
    EXPECT_EQ(res.status, 502) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }

  // The agent goes away while a caller waits.
  auto pending = publicRequest(gw.publicAddress(), "shop.localhost", "GET", "/");
  // Taking the frame first proves that the request is already waiting on this connection when it
  // closes.
  ASSERT_TRUE(agent.next().has_value());
  agent.close();
  auto res = pending.get();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "tunnel connection lost\n");
}

TEST(DevGateway, CarriesBodiesUpToTheProtocolLimits) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "big").Type, "registered");
  // Base64 turns 8 MiB into 11,184,812 characters and 10 MiB into 13,981,016, so the frames are
  // about a third larger than the bodies they carry.
  const std::string upload(8 * 1024 * 1024, 'u');
  const std::string download(10 * 1024 * 1024, 'd');
  auto pending = publicRequest(gw.publicAddress(), "big.localhost", "PUT", "/blob", {}, upload);
  auto request = agent.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(base64::decode(request->Body).value().size(), upload.size());
  message reply;
  reply.Type = "response";
  reply.RequestID = request->RequestID;
  reply.StatusCode = 200;
  reply.Body = base64::encode(download);
  agent.reply(reply);
  auto res = pending.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), download.size());
}

TEST(DevGateway, RefusesBadRegistrations) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent first, second, empty;
  // "Taken" and "taken" must collide, so names are compared without regard to case. The first
  // agent stays connected to keep the name held.
  ASSERT_EQ(first.connect(gw.agentsAddress(), "Taken").Type, "registered");
  const message refused = second.connect(gw.agentsAddress(), "taken");
  EXPECT_EQ(refused.Type, "error");
  EXPECT_EQ(refused.Error, "subdomain taken is already registered by another agent connection");
  const message noName = empty.connect(gw.agentsAddress(), "");
  EXPECT_EQ(noName.Type, "error");
  EXPECT_NE(noName.Error, "");
}

}  // namespace
}  // namespace vortlin
