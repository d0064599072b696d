// The development gateway, driven by a hand-written agent: what it puts in
// "request" frames and how it answers public callers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "link/dial.h"
#include "link/frame.h"
#include "link/tunnel_conn.h"
#include "support/devgateway_process.h"
#include "support/http_test_server.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

// The agent's side of a tunnel, driven step by step by the test. connect() comes first, since the
// other members use pointers that are null until then. Frames are read one at a time in the order
// they came, so a test takes a request with next() before it can answer with that request's id.
class FakeAgent {
 public:
  // Connects and registers `subdomain`; returns the gateway's reply.
  message connect(const std::string& address, const std::string& subdomain) {
    auto c = dialTCP(address, 30s, {});
    // Thrown rather than asserted: ASSERT_* returns without a value and so cannot stand in a
    // function that returns a message.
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
  void reply(const message& m) { ASSERT_TRUE(tc_->write(m).has_value()); }
  void close() { conn_->close(); }

 private:
  std::shared_ptr<NetConn> conn_;
  std::unique_ptr<tunnelConn> tc_;
};

// A public caller on one connection it drives by hand: requests as raw bytes,
// responses read one at a time.
class RawCaller {
 public:
  explicit RawCaller(const std::string& address) : socket_(ioc_) {
    const auto colon = address.rfind(':');
    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::asio::connect(socket_, resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  boost::beast::http::response<boost::beast::http::string_body> response() {
    boost::beast::http::response<boost::beast::http::string_body> res;
    // The read may take in bytes beyond the end of this response; they stay in buffer_ for the
    // next call, so the buffer has to live as long as the connection.
    boost::beast::http::read(socket_, buffer_, res);
    return res;
  }
  void close() { socket_.close(); }

 private:
  // Declared before socket_, which is constructed on it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Builds the answer to `request`. The copied RequestID is what ties it to the waiting caller; the
// body travels as Base64, so it may hold any bytes.
message responseTo(const message& request, int status, const std::string& body) {
  message reply;
  reply.Type = "response";
  reply.RequestID = request.RequestID;
  reply.StatusCode = status;
  reply.Body = base64::encode(body);
  return reply;
}

// Runs a public request on its own thread.
std::future<testing::TestHTTPResult> publicRequest(const std::string& address, const std::string& host,
                                                   const std::string& method, const std::string& target,
                                                   testing::HeaderList headers = {}, std::string body = "") {
  // The call blocks until the gateway answers, and that answer often depends on what the test's
  // own thread sends through FakeAgent, so it needs a thread of its own. [=] copies the arguments,
  // which lets callers pass temporaries.
  return std::async(std::launch::async,
                    [=] { return testing::httpRequest(address, host, method, target, headers, body); });
}

// Follows one exchange in both directions: first the frame the agent gets for a public POST, then
// the HTTP response made from the agent's frame, then a second exchange to compare ids.
TEST(DevGateway, RelaysRequestsAsFramesAndAnswersFromTheResponse) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "shop").Type, "registered");

  // The label "shop" picks the tunnel; the port after the host does not matter, as the second
  // request below without one shows. The two header names differ only in case and are expected as
  // one field, with both values in the order sent.
  auto pending = publicRequest(gw.publicAddress(), "shop.localhost:8000", "POST", "/cart?id=1",
                               {{"x-custom", "1"}, {"X-Custom", "2"}}, "payload");
  auto request = agent.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->Type, "request");
  EXPECT_FALSE(request->RequestID.empty());
  EXPECT_EQ(request->Method, "POST");
  EXPECT_EQ(request->Path, "/cart?id=1");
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
  // "teapot" has 6 bytes: the length must fit the decoded body, and the agent's 999 must not get
  // through.
  EXPECT_EQ(res.header("Content-Length"), "6");
  EXPECT_EQ(res.header("X-Answer"), "a");

  // Every request gets a fresh id.
  auto second = publicRequest(gw.publicAddress(), "shop.localhost", "GET", "/");
  auto request2 = agent.next();
  ASSERT_TRUE(request2.has_value());
  EXPECT_NE(request2->RequestID, request->RequestID);
  EXPECT_EQ(request2->Method, "GET");
  response.RequestID = request2->RequestID;
  agent.reply(response);
  EXPECT_EQ(second.get().status, 418);
}

// Failures on the agent's side become a 502 whose body is a line of text. A name without an agent
// is a 404 that needs no frame, which is why that request can run on the test's thread.
TEST(DevGateway, AnswersFailuresWith502AndUnknownNamesWith404) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "shop").Type, "registered");
  EXPECT_EQ(testing::httpRequest(gw.publicAddress(), "nobody.localhost", "GET", "/").status, 404);

  struct Case {
    const char* name;
    std::function<void(message&)> shape;
    std::string body;
  } cases[] = {
      {"error response", [](message& m) { m.Error = "Get \"http://127.0.0.1:1/\": refused"; },
       "Get \"http://127.0.0.1:1/\": refused\n"},
      {"invalid body",
       [](message& m) {
         m.StatusCode = 200;
         // Base64 comes in groups of four characters, so these three are refused, and the 502 has
         // to win over the 200 set above.
         m.Body = "abc";
       },
       "invalid response body\n"},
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
  // Taking the frame first makes sure the request is already waiting on this agent when the
  // connection closes.
  ASSERT_TRUE(agent.next().has_value());
  agent.close();
  auto res = pending.get();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "tunnel connection lost\n");
}

// Has two parts: eight callers answered in reverse, then an answer that arrives after its caller
// was given up. Both would fail if the gateway matched responses by order instead of by RequestID.
TEST(DevGateway, EachResponseReachesTheCallerItAnswersInAnyOrder) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "many").Type, "registered");
  auto respond = [](FakeAgent& agent, const std::string& requestID, const std::string& body) {
    message reply;
    reply.Type = "response";
    reply.RequestID = requestID;
    reply.StatusCode = 200;
    reply.Body = base64::encode(body);
    agent.reply(reply);
  };

  // Callers wait at the same time; their frames may leave in one write.
  constexpr int kCallers = 8;
  std::vector<std::future<testing::TestHTTPResult>> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The path carries the caller's index, because the order in which the threads reach the
    // gateway is not fixed. The agent echoes it, so each caller can tell its own answer.
    callers.push_back(publicRequest(gw.publicAddress(), "many.localhost", "GET", "/" + std::to_string(i)));
  }
  std::vector<message> requests;
  for (int i = 0; i < kCallers; ++i) {
    auto request = agent.next();
    ASSERT_TRUE(request.has_value()) << request.error().message();
    requests.push_back(*request);
  }
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) respond(agent, it->RequestID, "for " + it->Path);
  for (int i = 0; i < kCallers; ++i) {
    auto res = callers[i].get();
    EXPECT_EQ(res.status, 200) << i;
    EXPECT_EQ(res.body, "for /" + std::to_string(i));
  }

  // A caller whose response does not come in time gets 502; the late
  // response goes to no one, and the next caller gets its own.
  testing::DevGatewayProcess impatient(VORTLIN_DEVGATEWAY_PATH, {"-response-timeout", "3"});
  FakeAgent slow;
  ASSERT_EQ(slow.connect(impatient.agentsAddress(), "slow").Type, "registered");
  auto late = publicRequest(impatient.publicAddress(), "slow.localhost", "GET", "/late");
  auto lateRequest = slow.next();
  ASSERT_TRUE(lateRequest.has_value());
  // Returns once the gateway has given up, so the reply sent next is certain to be late.
  auto res = late.get();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "no response from the agent within the time limit\n");
  respond(slow, lateRequest->RequestID, "too late");
  auto next = publicRequest(impatient.publicAddress(), "slow.localhost", "GET", "/next");
  auto nextRequest = slow.next();
  ASSERT_TRUE(nextRequest.has_value());
  respond(slow, nextRequest->RequestID, "on time");
  // A gateway that gave the late frame to whoever waits would deliver "too late" here.
  EXPECT_EQ(next.get().body, "on time");
}

// Base64 turns 3 bytes into 4 characters: the 8 MiB upload travels as 11184812 characters and the
// 10 MiB download as 13981016, both below 16 MiB.
TEST(DevGateway, CarriesBodiesUpToTheProtocolLimits) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "big").Type, "registered");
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

// The path part is percent-decoded and the query is left alone: in "/a%20b.txt?x=%20" the first
// %20 becomes a space and the second stays. For a target in absolute form the scheme and host are
// dropped.
TEST(DevGateway, PutsTheDecodedPathAndTheQueryAsReceivedInTheFrame) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "files").Type, "registered");
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused with 400, no frame
  } cases[] = {
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt"},
      {"/a%20b.txt?x=%20&y=a|b&z={%22k%22:1}", "/a b.txt?x=%20&y=a|b&z={%22k%22:1}"},
      {"/dir%2Fname/%7euser", "/dir/name/~user"},
      {"/plain?", "/plain?"},
      {"/q?caf\xc3\xa9=^", "/q?caf\xc3\xa9=^"},
      {"/bad%zz", nullptr},
      {"/bad%4", nullptr},
      {"http://files.localhost/absolute%21?k=v", "/absolute!?k=v"},
  };
  for (const auto& c : cases) {
    auto pending = publicRequest(gw.publicAddress(), "files.localhost", "GET", c.target);
    if (c.path == nullptr) {
      // "%zz" has no hex digits and "%4" is cut short, so neither path can be decoded.
      EXPECT_EQ(pending.get().status, 400) << c.target;
      continue;
    }
    // A refused request sent nothing: this frame is the next good one.
    auto request = agent.next();
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->Path, c.path) << c.target;
    message reply;
    reply.Type = "response";
    reply.RequestID = request->RequestID;
    reply.StatusCode = 204;
    agent.reply(reply);
    EXPECT_EQ(pending.get().status, 204) << c.target;
  }
}

// Measures the frame around a small body, computes from it the largest body that fits, and tries
// that size and one byte more. Method, path and host stay the same, so the part around the body
// keeps its size.
TEST(DevGateway, RefusesWith413ExactlyTheBodiesWhoseFrameWouldNotFit) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "up").Type, "registered");
  auto answer = [&](const message& request) {
    message reply;
    reply.Type = "response";
    reply.RequestID = request.RequestID;
    reply.StatusCode = 201;
    agent.reply(reply);
  };
  // The frame of a small upload gives the size of everything but the body.
  auto pending = publicRequest(gw.publicAddress(), "up.localhost", "PUT", "/blob", {}, "abc");
  auto small = agent.next();
  ASSERT_TRUE(small.has_value()) << small.error().message();
  const std::size_t others = encodeMessage(*small).size() - small->Body.size();
  answer(*small);
  ASSERT_EQ(pending.get().status, 201);

  // The largest body whose Base64 still fits beside them (ids keep their length).
  const std::size_t fits = (kMaxFrameSize - others) / 4 * 3;
  // `fits` counts whole groups of 4 characters, 3 bytes each: with room for 1003 characters, 250
  // groups hold 750 bytes, while 751 bytes would need 251 groups or 1004 characters. The division
  // has to come before the multiplication for this rounding.
  pending = publicRequest(gw.publicAddress(), "up.localhost", "PUT", "/blob", {}, std::string(fits, 'f'));
  auto request = agent.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  // `fits` is a multiple of 3, so its Base64 has no padding and the expected length is exact.
  EXPECT_EQ(encodeMessage(*request).size(), others + (fits / 3) * 4);
  EXPECT_LE(encodeMessage(*request).size(), kMaxFrameSize);
  EXPECT_EQ(base64::decode(request->Body).value().size(), fits);
  answer(*request);
  EXPECT_EQ(pending.get().status, 201);

  // One byte more opens another group of four that no longer fits; 12 MiB is already 16 MiB as
  // Base64, before the other fields are counted.
  for (const std::size_t over : {fits + 1, std::size_t{12} * 1024 * 1024}) {
    auto res = testing::httpRequest(gw.publicAddress(), "up.localhost", "PUT", "/blob", {}, std::string(over, 'o'));
    EXPECT_EQ(res.status, 413) << over;
    EXPECT_EQ(res.body, "request body too large\n") << over;
  }
  // Nothing reached the agent, and the tunnel still carries requests.
  pending = publicRequest(gw.publicAddress(), "up.localhost", "GET", "/after");
  request = agent.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->Path, "/after");
  answer(*request);
  EXPECT_EQ(pending.get().status, 201);
}

// Names are compared without regard to case: "Taken" holds "taken", and the message shows the
// lower-case form. `first` stays connected to the end, which keeps the name in use while `second`
// asks for it.
TEST(DevGateway, RefusesBadRegistrations) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent first, second, empty;
  ASSERT_EQ(first.connect(gw.agentsAddress(), "Taken").Type, "registered");
  const message refused = second.connect(gw.agentsAddress(), "taken");
  EXPECT_EQ(refused.Type, "error");
  EXPECT_EQ(refused.Error, "subdomain taken is already registered by another agent connection");
  const message noName = empty.connect(gw.agentsAddress(), "");
  EXPECT_EQ(noName.Type, "error");
  EXPECT_NE(noName.Error, "");
}

// One request stays unanswered while 64 others on the same tunnel are served, which a gateway that
// finished one request before relaying the next could not do.
TEST(DevGateway, AnUnansweredRequestHoldsUpNoOtherCaller) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "busy").Type, "registered");
  auto slow = publicRequest(gw.publicAddress(), "busy.localhost", "GET", "/slow");
  auto slowRequest = agent.next();
  ASSERT_TRUE(slowRequest.has_value()) << slowRequest.error().message();
  ASSERT_EQ(slowRequest->Path, "/slow");

  // Many callers at once on the same tunnel, answered in an order of the
  // agent's choosing, all while the first one still waits.
  constexpr int kCallers = 64;
  std::vector<std::future<testing::TestHTTPResult>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(publicRequest(gw.publicAddress(), "busy.localhost", "GET", "/" + std::to_string(i)));
  }
  std::vector<message> requests;
  for (int i = 0; i < kCallers; ++i) {
    auto request = agent.next();
    ASSERT_TRUE(request.has_value()) << request.error().message();
    requests.push_back(*request);
  }
  // Even positions first, then odd ones: frames 0, 2, 4 up to 62, then 1, 3 up to 63, so the
  // answers leave in another order than the requests came.
  for (std::size_t i = 0; i < requests.size(); i += 2)
    agent.reply(responseTo(requests[i], 200, "for " + requests[i].Path));
  for (std::size_t i = 1; i < requests.size(); i += 2)
    agent.reply(responseTo(requests[i], 200, "for " + requests[i].Path));
  for (int i = 0; i < kCallers; ++i) {
    auto res = callers[i].get();
    EXPECT_EQ(res.status, 200) << i;
    EXPECT_EQ(res.body, "for /" + std::to_string(i));
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  agent.reply(responseTo(*slowRequest, 200, "at last"));
  EXPECT_EQ(slow.get().body, "at last");
}

// Losing the connection must end all five pending requests, not just one, and release the name for
// a new registration.
TEST(DevGateway, AnAgentThatGoesAwayFailsEveryWaitingCallerAndFreesItsName) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "gone").Type, "registered");
  constexpr int kCallers = 5;
  std::vector<std::future<testing::TestHTTPResult>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(publicRequest(gw.publicAddress(), "gone.localhost", "GET", "/" + std::to_string(i)));
  }
  // All five frames are taken before the close, so no caller is still on its way to the gateway
  // when the agent leaves.
  for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(agent.next().has_value());
  agent.close();
  for (auto& caller : callers) {
    auto res = caller.get();
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "tunnel connection lost\n");
  }
  // The name is free again for the next agent connection.
  FakeAgent again;
  // Registers right after the last 502, so the gateway must have released the name by the time the
  // waiting callers are told.
  ASSERT_EQ(again.connect(gw.agentsAddress(), "gone").Type, "registered");
  auto pending = publicRequest(gw.publicAddress(), "gone.localhost", "GET", "/back");
  auto request = again.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  again.reply(responseTo(*request, 200, "back"));
  EXPECT_EQ(pending.get().body, "back");
}

// `caller` keeps one connection through the whole test: two requests sent together first, then,
// after two other callers have left early, a third that shows both the connection and the tunnel
// still work.
TEST(DevGateway, KeepAliveConnectionsAnswerInOrderAndSurviveCallersThatLeave) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  FakeAgent agent;
  ASSERT_EQ(agent.connect(gw.agentsAddress(), "keep").Type, "registered");

  // Two requests sent in one piece: the second is relayed once the first is answered.
  RawCaller caller(gw.publicAddress());
  caller.send(
      "GET /one HTTP/1.1\r\nHost: keep.localhost\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: keep.localhost\r\nContent-Length: 3\r\n\r\nabc");
  for (const std::string path : {"/one", "/two"}) {
    auto request = agent.next();
    ASSERT_TRUE(request.has_value()) << request.error().message();
    ASSERT_EQ(request->Path, path);
    agent.reply(responseTo(*request, 200, "for " + path));
    auto res = caller.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "for " + path);
    EXPECT_TRUE(res.keep_alive());
  }

  // Callers that leave before their answer, one with a large one: the
  // answers go nowhere and the tunnel carries on.
  for (const std::size_t size : {std::size_t{10}, std::size_t{4} * 1024 * 1024}) {
    RawCaller leaving(gw.publicAddress());
    leaving.send("GET /leaving HTTP/1.1\r\nHost: keep.localhost\r\n\r\n");
    auto request = agent.next();
    ASSERT_TRUE(request.has_value()) << request.error().message();
    // Closed after the agent has the request and before it replies, so the answer meets a caller
    // that is gone.
    leaving.close();
    agent.reply(responseTo(*request, 200, std::string(size, 'x')));
  }
  caller.send("GET /three HTTP/1.1\r\nHost: keep.localhost\r\n\r\n");
  auto request = agent.next();
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->Path, "/three");
  agent.reply(responseTo(*request, 200, "still here"));
  EXPECT_EQ(caller.response().body(), "still here");
}

// Twenty agents register in turn under a name that four threads keep requesting. connect() reads
// exactly one frame after registering, so a request sent too early would show up as `first`.
TEST(DevGateway, RegisteredIsTheFirstFrameEvenWhileCallersKeepComing) {
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH);
  // Callers ask for the name the whole time, so requests arrive while each
  // agent registers: none may reach it before its "registered" frame.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        if (testing::httpRequest(gw.publicAddress(), "race.localhost", "GET", "/").status == 200) ++answered;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    FakeAgent agent;
    const message first = agent.connect(gw.agentsAddress(), "race");
    EXPECT_EQ(first.Type, "registered") << round;
    auto request = agent.next();
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->Type, "request") << round;
    agent.reply(responseTo(*request, 200, "ok"));
    agent.close();
  }
  stop = true;
  for (auto& t : callers) t.join();
  // One 200 is enough to show that callers got through; how many do depends on timing, since calls
  // made while no agent holds the name end with another status.
  EXPECT_GE(answered.load(), 1);
}

}  // namespace
}  // namespace vortlin
