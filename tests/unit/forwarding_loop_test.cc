#include "link/forwarding_loop.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/base64.h"
#include "build_constants.h"
#include "json/writer.h"
#include "link/frame.h"
#include "support/canned_reply_server.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/recording_observer.h"
#include "support/slow_target.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vortlin {
namespace {

using testing::HeaderList;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// A gateway connection that keeps what is written, for reading the reply
// frames back; it notes when it is closed (writes still go on), and its
// writes can be held up as a gateway that does not read would.
class FrameCapture : public Conn {
 public:
  Result<std::size_t> readSome(char*, std::size_t) override { return std::size_t{0}; }
  Result<> writeAll(std::string_view b) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !stalled_; });
    data_.append(b);
    cv_.notify_all();
    return {};
  }
  void close() noexcept override {
    std::lock_guard lock(mu_);
    if (!framesBeforeClose_) framesBeforeClose_ = split(data_).size();
    cv_.notify_all();
  }

  void stallWrites() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void resumeWrites() {
    std::lock_guard lock(mu_);
    stalled_ = false;
    cv_.notify_all();
  }

  std::size_t frameCount() {
    std::lock_guard lock(mu_);
    return split(data_).size();
  }

  // How many frames had been written when the connection was first closed,
  // once it is (nothing after a generous wait).
  std::optional<std::size_t> waitForClose() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return framesBeforeClose_.has_value(); });
    return framesBeforeClose_;
  }

  // The frame bodies written so far, once there are at least `n` (or after a
  // generous wait, whatever is there).
  std::vector<std::string> waitForFrames(std::size_t n) {
    std::unique_lock lock(mu_);
    std::vector<std::string> frames;
    // The predicate fills `frames` as a side effect, splitting the whole buffer again at each
    // check. On a timeout wait_for evaluates it once more, so the result may be short; a caller
    // must check the size before it indexes.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      frames = split(data_);
      return frames.size() >= n;
    });
    return frames;
  }

 private:
  static std::vector<std::string> split(std::string_view d) {
    std::vector<std::string> out;
    while (d.size() >= kFrameLengthBytes) {
      const std::size_t n = readFrameLength(d.data());
      if (d.size() < kFrameLengthBytes + n) break;
      out.emplace_back(d.substr(kFrameLengthBytes, n));
      d.remove_prefix(kFrameLengthBytes + n);
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool stalled_ = false;
  std::optional<std::size_t> framesBeforeClose_;
};

// A relayed request as it came back: the reply frame's JSON, the message it
// decodes to, and the body decoded from Base64.
struct Forwarded {
  // Kept as text because some tests check which keys the JSON has, and an absent body looks the
  // same as an empty one after decoding.
  std::string frame;
  message reply;
  std::string rawBody;
};

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. If the frame
// does not decode, the result holds the raw text and otherwise default fields.
Forwarded decodeReply(const std::string& frame) {
  Forwarded out;
  out.frame = frame;
  auto decoded = decodeMessage(frame);
  // Cut to 200 characters, since a frame can carry a body of several mebibytes.
  EXPECT_TRUE(decoded.has_value()) << frame.substr(0, 200);
  if (!decoded) return out;
  out.reply = std::move(*decoded);
  auto body = base64::decode(out.reply.Body);
  EXPECT_TRUE(body.has_value());
  if (body) out.rawBody = std::move(*body);
  return out;
}

// `m` with the request ID `id`.
message withID(message m, std::string id) {
  m.RequestID = std::move(id);
  return m;
}

// Forwarding against real local servers through the production loop.
class Forwarding : public ::testing::Test {
 protected:
  // The body is encoded here, so a test that wants invalid Base64 overwrites m.Body afterwards.
  // The ID is the same for every message; tests with several requests on one loop replace it.
  static message request(std::string method, std::string path, std::string body = "", HeaderMap headers = {}) {
    message m;
    m.Type = "request";
    m.RequestID = "req-1";
    m.Method = std::move(method);
    m.Path = std::move(path);
    m.Body = base64::encode(body);
    m.Headers = std::move(headers);
    return m;
  }

  // Sends every request through one loop and returns the replies in the
  // order they were written.
  static std::vector<Forwarded> forwardAll(const std::string& localURL, std::vector<message> requests,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto capture = std::make_shared<FrameCapture>();
    auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                      std::make_shared<const LocalTarget>(LocalTarget::parse(localURL)), timeout);
    EXPECT_TRUE(loop.has_value());
    if (!loop) return {};
    const std::size_t n = requests.size();
    // The loop is finished before any reply is awaited. That works because finish lets submitted
    // requests run to their end, so the wait below still gets all `n` frames.
    for (auto& m : requests) (*loop)->submit(std::move(m));
    (*loop)->finish();
    std::vector<Forwarded> out;
    for (const auto& frame : capture->waitForFrames(n)) out.push_back(decodeReply(frame));
    EXPECT_EQ(out.size(), n);
    return out;
  }

  // Each call starts a loop of its own. Tests about what carries over from one request to the next
  // hold a loop and use forwardNext instead.
  static Forwarded forwardTo(const std::string& localURL, const message& m,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto replies = forwardAll(localURL, {m}, timeout);
    // A missing reply was already reported by forwardAll; the empty Forwarded lets the test go on
    // without touching an empty vector.
    return replies.empty() ? Forwarded{} : std::move(replies.front());
  }

  // Submits `m` as the loop's request number `n` (counted from 0; also its
  // id) and returns its reply, the frame written after the first `n`.
  static Forwarded forwardNext(ForwardingLoop& loop, FrameCapture& capture, message m, std::size_t n) {
    m.RequestID = std::to_string(n);
    loop.submit(std::move(m));
    // This relies on the first `n` replies being written before the submit. With an earlier
    // request still in flight, frames[n] could belong to that one.
    const auto frames = capture.waitForFrames(n + 1);
    EXPECT_EQ(frames.size(), n + 1);
    return frames.size() > n ? decodeReply(frames[n]) : Forwarded{};
  }

  // Port 0 lets the system choose a free port. Its number has to be read before the close, since a
  // closed acceptor has no local endpoint; after the close the test no longer listens there and a
  // connection is refused.
  static std::string closedPortURL() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return "http://127.0.0.1:" + std::to_string(port);
  }
};

// Path and query are treated differently: the blank in "/a b" goes out as %20, while "q=1%202"
// passes unchanged. The server's "x-request-id" comes back under its canonical spelling
// "X-Request-Id".
TEST_F(Forwarding, RelaysStatusHeadersAndBodyAndRequestLine) {
  HttpTestServer server([](const TestRequest& r) {
    return TestResponse{201, {{"x-request-id", "abc"}, {"Content-Type", "text/plain"}}, "got " + r.body};
  });
  HeaderMap headers{{"X-Multi", {"1", "2"}}, {"Content-Type", {"application/json"}}};
  auto result = forwardTo(server.url() + "/base", request("POST", "/a b?q=1%202", "{\"x\":1}", headers));
  EXPECT_EQ(result.reply.Error, "");
  EXPECT_EQ(result.reply.Type, "response");
  EXPECT_EQ(result.reply.RequestID, "req-1");
  EXPECT_EQ(result.reply.StatusCode, 201);
  EXPECT_EQ(result.reply.Headers.at("X-Request-Id"), std::vector<std::string>{"abc"});
  EXPECT_EQ(result.rawBody, "got {\"x\":1}");

  ASSERT_EQ(server.requestCount(), 1u);
  const TestRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/base/a%20b?q=1%202");
  EXPECT_EQ(got.values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // The length is that of the decoded body: {"x":1} has 7 bytes, its Base64 text 12.
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));

  // Compares the encoded text too, because rawBody would look the same for any other text that
  // decodes to these bytes.
  EXPECT_EQ(result.reply.Body, base64::encode("got {\"x\":1}"));
}

TEST_F(Forwarding, EmptyPathAndMissingMethodSendGETForSlashWithoutBody) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
  auto result = forwardTo(server.url(), request("", ""));
  EXPECT_EQ(result.reply.StatusCode, 200);
  ASSERT_EQ(server.requestCount(), 1u);
  const TestRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "GET");
  // buildTargetURL leaves this URL without a path, so the slash is added when the request is sent.
  EXPECT_EQ(got.target, "/");
  EXPECT_EQ(got.body, "");
  // A GET without a body carries no framing headers at all, unlike a PUT without one, which a
  // later test expects to send a length of 0.
  EXPECT_EQ(got.header("Content-Length"), "");
  EXPECT_EQ(got.header("Transfer-Encoding"), "");
}

// These headers describe the gateway's own hop. Copied as given, a length of 999 would promise 994
// bytes that never follow the five of "hello". The lower-case "content-length" shows that names
// are matched without regard to case.
TEST_F(Forwarding, GatewayFramingAndHostHeadersAreNotSentAsGiven) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {}, ""}; });
  HeaderMap headers{{"Host", {"demo.links.example"}},
                    {"content-length", {"999"}},
                    {"Transfer-Encoding", {"chunked"}},
                    {"Trailer", {"X-Checksum"}}};
  auto result = forwardTo(server.url(), request("PUT", "/x", "hello", headers));
  EXPECT_EQ(result.reply.StatusCode, 200) << result.reply.Error;
  ASSERT_EQ(server.requestCount(), 1u);
  const TestRequest got = server.requests()[0];
  // Asks for the full list of values, so a second Host line with the gateway's name would show up
  // as an extra element.
  EXPECT_EQ(got.values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(got.values("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(got.header("Transfer-Encoding"), "");
  EXPECT_EQ(got.header("Trailer"), "");
  EXPECT_EQ(got.body, "hello");
}

// Copied to the wire, most of these texts would break the request line or a header line; the rest
// cannot be decoded or sent as given. The reply then has the error alone, with status 0, no
// headers and no body.
TEST_F(Forwarding, UnsafeRequestsAreAnsweredWithAnErrorAndNeverSent) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {}, ""}; });
  // A blank is accepted in a path but refused in a query: the path is percent-encoded, while the
  // query goes out byte for byte, where a blank would end the request target. Strings with a NUL
  // are built with an explicit length, as a plain literal would stop there.
  struct Case {
    const char* name;
    message m;
  } cases[] = {
      {"method with blank", request("GE T", "/")},
      {"method with CRLF", request("GET / HTTP/1.1\r\nX: y\r\n", "/")},
      {"method with NUL", request(std::string("GET\0", 4), "/")},
      {"name with CRLF", request("GET", "/", "", {{"X\r\nInjected", {"1"}}})},
      {"name with colon", request("GET", "/", "", {{"X:Y", {"1"}}})},
      {"value with CRLF", request("GET", "/", "", {{"X-Ok", {"a\r\nInjected: 1"}}})},
      {"value with LF", request("GET", "/", "", {{"X-Ok", {"a\nb"}}})},
      {"value with NUL", request("GET", "/", "", {{"X-Ok", {std::string("a\0b", 3)}}})},
      {"query with control byte", request("GET", "/x?a=\x01")},
      {"query with blank", request("GET", "/x?a b")},
      {"invalid base64 body", request("POST", "/")},
      {"query with DEL", request("GET", "/x?a=\x7f")},
      {"query with tab", request("GET", "/x?a=\tb")},
  };
  // Replaces the valid Base64 made by request(). The index must stay in step with the table: entry
  // 10, counted from 0, is "invalid base64 body".
  cases[10].m.Body = "abc";
  for (const auto& c : cases) {
    auto result = forwardTo(server.url(), c.m);
    EXPECT_NE(result.reply.Error, "") << c.name;
    // The error text must not carry the line breaks or NULs of the refused input into the reply.
    // The length 3 keeps the NUL in the search set.
    EXPECT_EQ(result.reply.Error.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << c.name;
    EXPECT_EQ(result.reply.StatusCode, 0) << c.name;
    EXPECT_EQ(result.rawBody, "") << c.name;
    EXPECT_TRUE(result.reply.Headers.empty()) << c.name;
  }
  EXPECT_EQ(cases[10].m.Body, "abc");
  EXPECT_EQ(forwardTo(server.url(), cases[10].m).reply.Error, "invalid request body");
  // Connections are counted as well as requests: the refusal has to come before the target is
  // contacted, not just before a request is complete.
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

// The server answers any other path with 200, so a followed redirect would show as a second
// request and the body "new". The escape %41 in Location must come back as written, not decoded to
// "A".
TEST_F(Forwarding, RedirectsAreReturnedNotFollowed) {
  HttpTestServer server([](const TestRequest& r) {
    if (r.target == "/old") return TestResponse{302, {{"Location", "/new?x=%41"}}, "moved"};
    return TestResponse{200, {}, "new"};
  });
  auto result = forwardTo(server.url(), request("GET", "/old"));
  EXPECT_EQ(result.reply.StatusCode, 302);
  EXPECT_EQ(result.reply.Headers.at("Location"), std::vector<std::string>{"/new?x=%41"});
  EXPECT_EQ(result.rawBody, "moved");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(Forwarding, EmptyAnswersGiveNoBodyKey) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{204, {{"X-A", "1"}}, ""}; });
  auto result = forwardTo(server.url(), request("DELETE", "/item"));
  EXPECT_EQ(result.reply.StatusCode, 204);
  // Searches the frame itself, because rawBody is empty whether the key is absent or holds an
  // empty string.
  const std::string& json = result.frame;
  EXPECT_EQ(json.find("\"body\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"status_code\":204"), std::string::npos) << json;
}

TEST_F(Forwarding, AnswersBeyondTenMebibytesAreRefusedNeverCut) {
  // One byte over the limit. The handler drops the first byte for "/fits", which leaves exactly
  // kMaxResponseBody bytes, the largest body that passes; the full string is refused as a whole,
  // without its status or headers.
  const std::string big(kMaxResponseBody + 1, 'z');
  HttpTestServer server([&big](const TestRequest& r) {
    return TestResponse{200, {}, r.target == "/fits" ? big.substr(1) : big};
  });
  auto fits = forwardTo(server.url(), request("GET", "/fits"));
  EXPECT_EQ(fits.reply.Error, "");
  EXPECT_EQ(fits.reply.StatusCode, 200);
  EXPECT_EQ(fits.rawBody.size(), kMaxResponseBody);

  auto over = forwardTo(server.url(), request("GET", "/over"));
  EXPECT_EQ(over.reply.Error, "Get \"" + server.url() + "/over\": response body exceeds 10 MiB");
  EXPECT_EQ(over.reply.StatusCode, 0);
  EXPECT_TRUE(over.reply.Headers.empty());
  EXPECT_EQ(over.frame.find("\"body\""), std::string::npos);
}

TEST_F(Forwarding, QueriesReachTheTargetByteForByte) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {}, "ok"}; });
  const std::string queries[] = {
      "fields=a|b", "filter[name]=x", "f={\"k\":1}", "q=^",     "a\\b",   "q=\"x\"", "t=<b>",        "q=caf\xc3\xa9",
      "p=%",        "p=%zz",          "x=%41&y=%2F", "q=a?b/c", "tick=`", "h=a#b",   "q=+&r=~!*'()",
  };
  for (const std::string& q : queries) {
    for (const std::string base : {"", "/base?k=v"}) {
      auto result = forwardTo(server.url() + base, request("GET", "/p?" + q));
      EXPECT_EQ(result.reply.Error, "") << q;
      EXPECT_EQ(result.reply.StatusCode, 200) << q;
      const auto got = server.requests();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().target, (base.empty() ? "/p?" : "/base/p?") + q);
    }
  }
  EXPECT_EQ(server.requestCount(), std::size(queries) * 2);
}

// Only a URL with the target's own scheme, host and port, and no user part, is cut down to its
// path, query and fragment. The scheme is compared without regard to case. "localhost" is relayed
// as sent, although it may name the same machine, because the host text differs.
TEST_F(Forwarding, RedirectsToTheLocalOriginComeBackPathAbsolute) {
  std::string origin;  // set once the server's port is known
  struct Case {
    const char* sent;  // "ORIGIN" stands for http://127.0.0.1:PORT
    const char* want;  // nullptr: relayed unchanged
  } cases[] = {
      {"ORIGIN/docs/", "/docs/"},
      {"ORIGIN/a?b=1#top", "/a?b=1#top"},
      {"ORIGIN", "/"},
      {"ORIGIN?x=1", "/?x=1"},
      {"HTTP://127.0.0.1:PORT/upper", "/upper"},
      {"https://127.0.0.1:PORT/tls", nullptr},
      {"http://127.0.0.1:1/other-port", nullptr},
      {"http://127.0.0.1/default-port", nullptr},
      {"http://localhost:PORT/other-name", nullptr},
      {"http://user@127.0.0.1:PORT/with-user", nullptr},
      {"//127.0.0.1:PORT/scheme-relative", nullptr},
      {"/already/local", nullptr},
      {"https://example.org/away", nullptr},
  };
  // The texts contain the server's port, so they can be filled in only after it has started. The
  // handler reads them by reference when a request arrives, which is after the filling loop, and
  // the vector is declared first so that it outlives the server.
  std::vector<std::string> sent;
  HttpTestServer server([&](const TestRequest& r) {
    const std::string& location = sent.at(std::stoul(r.target.substr(1)));
    return TestResponse{302, {{"Location", location}, {"Content-Location", location}}, ""};
  });
  const std::string port = std::to_string(server.port());
  for (const Case& c : cases) {
    std::string text = c.sent;
    // ORIGIN is expanded first, because its replacement contains the PORT that the next line fills
    // in. That search is case-sensitive and leaves the "port" in "/other-port" alone.
    if (text.starts_with("ORIGIN")) text.replace(0, 6, "http://127.0.0.1:PORT");
    if (const auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, port);
    sent.push_back(text);
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto result = forwardTo(server.url(), request("GET", "/" + std::to_string(i)));
    const std::string want = cases[i].want != nullptr ? cases[i].want : sent[i];
    EXPECT_EQ(result.reply.StatusCode, 302) << sent[i];
    EXPECT_EQ(result.reply.Headers["Location"], std::vector<std::string>{want}) << sent[i];
    EXPECT_EQ(result.reply.Headers["Content-Location"], std::vector<std::string>{want}) << sent[i];
  }
}

// A kept-alive connection that the target closed since its last answer
// (its idle timeout) may be picked for the next request: that request is
// sent again on a new connection, reaches the target once, and its reply
// carries no error.
TEST_F(Forwarding, ARequestOnAConnectionTheTargetClosedIsSentAgainOnANewOne) {
  testing::CannedReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::chrono::milliseconds(20));
  auto capture = std::make_shared<FrameCapture>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                    std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                    std::chrono::seconds(30));
  ASSERT_TRUE(loop.has_value());
  const std::pair<std::string, std::string> sent[] = {{"GET", ""},    {"POST", "abc"}, {"PUT", ""},
                                                      {"DELETE", ""}, {"PATCH", "x"},  {"GET", ""}};
  std::vector<std::string> wantLines;
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    const auto& [method, body] = sent[i];
    SCOPED_TRACE(method);
    // The target has closed every connection it answered on so far (none
    // before the first request).
    ASSERT_TRUE(server.waitForCloses(i, testing::kPatience));
    const std::string path = "/r" + std::to_string(i);
    const Forwarded r = forwardNext(**loop, *capture, request(method, path, body), i);
    EXPECT_EQ(r.reply.Error, "");
    EXPECT_EQ(r.reply.StatusCode, 200);
    EXPECT_EQ(r.rawBody, "ok");
    wantLines.push_back(method + " " + path + " HTTP/1.1");
  }
  (*loop)->finish();
  EXPECT_EQ(server.requests(), wantLines);
}

TEST_F(Forwarding, TheLocalHopsFramingStaysBehindAndFoldedLinesAreJoined) {
  // Raw bytes give exact control of the framing: two chunks of 5 and 6 bytes, the zero chunk, then
  // the trailer X-Sum. The reply holds the joined 11 bytes, so headers that describe the chunked
  // form must not go with it.
  testing::CannedReplyServer server(
      "HTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Trailer: X-Sum\r\n"
      "X-Folded: first\r\n"
      "   second\r\n"
      "\tthird\r\n"
      "X-After: 1\r\n"
      "\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
  auto result = forwardTo(server.url(), request("GET", "/chunked"));
  EXPECT_EQ(result.reply.Error, "");
  EXPECT_EQ(result.reply.StatusCode, 200);
  EXPECT_EQ(result.rawBody, "hello world");
  EXPECT_EQ(result.reply.Headers.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(result.reply.Headers.count("Trailer"), 0u);
  EXPECT_EQ(result.reply.Headers.count("X-Sum"), 0u);
  // The line break and the blanks or tabs that begin a continuation line become one space. X-After
  // shows that the folding ends at the next real header.
  EXPECT_EQ(result.reply.Headers["X-Folded"], std::vector<std::string>{"first second third"});
  EXPECT_EQ(result.reply.Headers["X-After"], std::vector<std::string>{"1"});
}

// When the request names neither Accept-Encoding nor Range, gzip is asked for on its behalf and
// undone again. Content-Encoding and the packed length must then leave the reply, as they no
// longer fit the body. A request that asks for gzip itself gets the packed bytes and both headers
// untouched.
TEST_F(Forwarding, GzipIsAskedForAndUndoneOnlyWhenTheRequestDoesNotChoose) {
  const std::string text(5000, 'g');
  const std::string packed = testing::gzipCompress(text);
  HttpTestServer server([&](const TestRequest& r) {
    if (r.header("Accept-Encoding").find("gzip") == std::string::npos) return TestResponse{200, {}, text};
    return TestResponse{200, {{"Content-Encoding", "gzip"}}, packed};
  });
  auto automatic = forwardTo(server.url(), request("GET", "/"));
  EXPECT_EQ(automatic.rawBody, text);
  EXPECT_EQ(automatic.reply.Headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(automatic.reply.Headers.count("Content-Length"), 0u);

  auto chosen = forwardTo(server.url(), request("GET", "/", "", {{"Accept-Encoding", {"gzip"}}}));
  EXPECT_EQ(chosen.rawBody, packed);
  EXPECT_EQ(chosen.reply.Headers.at("Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(chosen.reply.Headers.at("Content-Length"), std::vector<std::string>{std::to_string(packed.size())});

  // A range counts bytes of the encoded form, and a piece cut from the middle of gzip data could
  // not be unpacked, so no encoding is asked for. This server ignores the range and sends the
  // whole text.
  auto ranged = forwardTo(server.url(), request("GET", "/", "", {{"Range", {"bytes=0-9"}}}));
  EXPECT_EQ(ranged.rawBody, text);

  ASSERT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(server.requests()[2].header("Accept-Encoding"), "");
}

TEST_F(Forwarding, RefusedConnectionGivesOnlyTheErrorText) {
  const std::string url = closedPortURL();
  auto result = forwardTo(url, request("GET", "/x"));
  EXPECT_EQ(result.reply.StatusCode, 0);
  EXPECT_TRUE(result.reply.Headers.empty());
  EXPECT_NE(result.reply.Error.find("Get \"" + url + "/x\": "), std::string::npos) << result.reply.Error;
  EXPECT_EQ(
      result.frame, R"({"type":"response","request_id":"req-1","error":)" + [&] {
        std::string q;
        json::appendQuoted(q, result.reply.Error);
        return q;
      }() + "}");
}

TEST_F(Forwarding, TheTimeLimitEndsASlowRequest) {
  testing::SlowTarget server;
  auto result = forwardTo(server.url(), request("GET", "/slow"), std::chrono::milliseconds(300));
  server.release();
  EXPECT_EQ(result.reply.StatusCode, 0);
  EXPECT_NE(result.reply.Error.find("Get \"" + server.url() + "/slow\": "), std::string::npos);
  EXPECT_NE(result.reply.Error.find("imed out"), std::string::npos) << result.reply.Error;
}

TEST_F(Forwarding, HTTPSTargetsAreVerifiedAgainstTheTrustedRoots) {
  testing::TempDir dir;
  testing::TestCA ca(dir.path());
  const auto trusted = ca.issue("local", {"127.0.0.1"});
  const auto untrusted = testing::TestCA::selfSigned(dir.path(), "self", {"127.0.0.1"});
  testing::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  HttpTestServer good([](const TestRequest&) { return TestResponse{200, {}, "secure"}; }, trusted);
  HttpTestServer bad([](const TestRequest&) { return TestResponse{200, {}, "should not be seen"}; }, untrusted);

  auto ok = forwardTo(good.url() + "/app", request("GET", "/x"));
  EXPECT_EQ(ok.reply.Error, "");
  EXPECT_EQ(ok.rawBody, "secure");

  auto refused = forwardTo(bad.url(), request("GET", "/x"));
  EXPECT_EQ(refused.reply.StatusCode, 0);
  EXPECT_NE(refused.reply.Error.find("certificate"), std::string::npos) << refused.reply.Error;
  // The refusal has to come during the handshake, before anything of the request is sent.
  EXPECT_EQ(bad.requestCount(), 0u);
}

TEST_F(Forwarding, ASelfSignedTargetIsReachedOnlyWithItsDigest) {
  testing::TempDir dir;
  // The certificate is self-signed and also names camera.invalid instead of the address in the
  // URL, so ordinary verification has two reasons to fail. The digest alone must be enough to
  // accept it.
  const auto cert = testing::TestCA::selfSigned(dir.path(), "camera", {"camera.invalid"});
  HttpTestServer camera([](const TestRequest&) { return TestResponse{200, {}, "frame"}; }, cert);
  const CertificateDigest digest = testing::certificateSHA256(cert.certFile);
  CertificateDigest wrong = digest;
  // Flips one bit in the last of the 32 bytes, so a comparison of just the beginning would wrongly
  // accept it.
  wrong[31] ^= 0x01;

  // forwardTo parses the target itself and gives no way to set trustedCertificate, so the same
  // steps are repeated here. Passing std::nullopt leaves the ordinary verification in force.
  const auto forwardPinned = [&](std::optional<CertificateDigest> trusted) {
    LocalTarget target = LocalTarget::parse(camera.url());
    target.trustedCertificate = trusted;
    auto capture = std::make_shared<FrameCapture>();
    auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                      std::make_shared<const LocalTarget>(std::move(target)), std::chrono::seconds(30));
    EXPECT_TRUE(loop.has_value());
    if (!loop) return Forwarded{};
    (*loop)->submit(request("GET", "/snapshot"));
    (*loop)->finish();
    auto frames = capture->waitForFrames(1);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Forwarded{} : decodeReply(frames.front());
  };

  auto refused = forwardPinned(std::nullopt);
  EXPECT_EQ(refused.reply.StatusCode, 0);
  EXPECT_NE(refused.reply.Error.find("certificate"), std::string::npos) << refused.reply.Error;
  auto mismatch = forwardPinned(wrong);
  EXPECT_EQ(mismatch.reply.StatusCode, 0);
  // The error quotes the digest of the certificate that the server presented, not just the
  // expected one, which here differs in its last byte.
  EXPECT_NE(mismatch.reply.Error.find(formatTLSFingerprint(digest)), std::string::npos) << mismatch.reply.Error;
  EXPECT_EQ(camera.requestCount(), 0u);

  auto accepted = forwardPinned(digest);
  EXPECT_EQ(accepted.reply.Error, "");
  EXPECT_EQ(accepted.reply.StatusCode, 200);
  EXPECT_EQ(accepted.rawBody, "frame");
  EXPECT_EQ(camera.requestCount(), 1u);
}

TEST_F(Forwarding, AnUnparsableLocalURLAnswersEveryRequestWithTheParseError) {
  // "%zz" is no valid escape, so parsing fails. A loop still starts with such a target and answers
  // the request with parseError.
  auto target = LocalTarget::parse("http://bad%zz:80");
  ASSERT_FALSE(target.url.has_value());
  auto result = forwardTo("http://bad%zz:80", request("GET", "/"));
  EXPECT_NE(result.reply.Error, "");
  EXPECT_EQ(result.reply.Error, target.parseError);
}

// Slow and fast requests, refusals and failures on one loop: every request
// is answered exactly once, and a slow answer holds nothing else up.
TEST_F(Forwarding, EveryRequestGetsOneReplyAndSlowOnesHoldNothingUp) {
  testing::SlowTarget server;
  auto capture = std::make_shared<FrameCapture>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                    std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                    std::chrono::seconds(30));
  ASSERT_TRUE(loop.has_value());
  (*loop)->submit(withID(request("GET", "/slow"), "slow"));
  for (int i = 0; i < 20; ++i)
    (*loop)->submit(withID(request("GET", "/fast/" + std::to_string(i)), "fast-" + std::to_string(i)));
  message bad = withID(request("POST", "/"), "bad");
  bad.Body = "not base64";
  (*loop)->submit(bad);

  // Everything but the slow request is answered while it still waits.
  auto frames = capture->waitForFrames(21);
  ASSERT_EQ(frames.size(), 21u);
  std::map<std::string, Forwarded> byID;
  for (const auto& f : frames) {
    auto r = decodeReply(f);
    EXPECT_EQ(byID.count(r.reply.RequestID), 0u) << r.reply.RequestID;
    byID[r.reply.RequestID] = r;
  }
  EXPECT_EQ(byID.count("slow"), 0u);
  EXPECT_EQ(byID["bad"].reply.Error, "invalid request body");
  for (int i = 0; i < 20; ++i) {
    const auto& r = byID["fast-" + std::to_string(i)];
    EXPECT_EQ(r.reply.StatusCode, 200);
    EXPECT_EQ(r.rawBody, "/fast/" + std::to_string(i));
  }

  // Finishing does not cancel what is in flight.
  (*loop)->finish();
  (*loop)->submit(withID(request("GET", "/late"), "after-finish"));
  server.release();
  frames = capture->waitForFrames(22);
  ASSERT_EQ(frames.size(), 22u);
  const auto slow = decodeReply(frames.back());
  EXPECT_EQ(slow.reply.RequestID, "slow");
  EXPECT_EQ(slow.rawBody, "/slow");
  EXPECT_EQ(server.requestCount(), 21u);
}

// A request with hundreds of thousands of header values costs its
// preparation time in step with its size: a request sent right after it is
// answered while the loop is still free for it, long before a preparation in
// the square of the count (hours at this size) would let it through.
TEST_F(Forwarding, AHugeHeaderListDoesNotHoldUpTheNextRequest) {
  HttpTestServer server([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  auto capture = std::make_shared<FrameCapture>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                    std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                    std::chrono::seconds(30));
  ASSERT_TRUE(loop.has_value());
  message huge = request("GET", "/huge");
  huge.RequestID = "huge";
  auto& values = huge.Headers["X-Many"];
  // Many values under one name and, in the next loop, many names with one value each: the cost
  // must stay in proportion for both.
  for (int i = 0; i < 400'000; ++i) values.push_back(std::to_string(i % 10));
  for (int i = 0; i < 1000; ++i) huge.Headers["X-Name-" + std::to_string(i)] = {"v"};
  message honest = request("GET", "/honest");
  honest.RequestID = "honest";
  (*loop)->submit(std::move(huge));
  (*loop)->submit(honest);

  std::map<std::string, Forwarded> byID;
  // The two replies may come in either order. The 60-second limit in waitForFrames is what turns a
  // far too slow preparation into a failure.
  for (const auto& f : capture->waitForFrames(2)) {
    auto r = decodeReply(f);
    byID[r.reply.RequestID] = r;
  }
  ASSERT_EQ(byID.count("honest"), 1u) << "the request after the huge one was not answered";
  EXPECT_EQ(byID["honest"].reply.StatusCode, 200) << byID["honest"].reply.Error;
  EXPECT_EQ(byID["honest"].rawBody, "/honest");
  // The huge one is answered too: sent, or refused with the client's error.
  ASSERT_EQ(byID.count("huge"), 1u);
  // Either outcome will do; what must not happen is a reply with neither a status nor an error.
  EXPECT_TRUE(byID["huge"].reply.StatusCode != 0 || !byID["huge"].reply.Error.empty());
  (*loop)->finish();
}

// Texts of many mebibytes in a request are refused with a short error text
// that still fits in a reply frame: a path that would percent-encode beyond
// what the HTTP client takes, a method that is no token or too long for the
// client, a header name that is no token, a header value with a line break.
// Nothing reaches the target.
TEST_F(Forwarding, HugeTextsInARequestAreAnsweredWithShortErrors) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {}, ""}; });
  const std::string bad(4 << 20, '\xff');  // each byte reads as U+FFFD: 3 bytes, 9 once encoded
  const std::string blanks(4 << 20, ' ');
  struct Case {
    const char* name;
    message m;
  } cases[] = {
      {"path of replacement characters", request("GET", "/" + bad)},
      {"path of blanks", request("GET", "/" + blanks + blanks + blanks)},
      {"query of replacement characters", request("GET", "/?" + bad + bad + bad)},
      {"method", request(bad, "/")},
      // A token, but longer than libcurl takes: it must not go out as GET.
      {"method longer than the client takes", request(std::string(9'000'000, 'A'), "/")},
      {"header name", request("GET", "/", "", {{bad, {"1"}}})},
      {"header value", request("GET", "/", "", {{"X-Name-" + blanks, {"a\nb"}}})},
      // The reader stopped keeping texts that invalid UTF-8 made too long:
      // what is left of them must not be sent as if it were the request.
      {"texts the reader stopped keeping",
       [] {
         message m = request("GET", "/");
         m.TextsTooLarge = true;
         return m;
       }()},
  };
  for (auto& c : cases) {
    auto result = forwardTo(server.url(), c.m);
    EXPECT_NE(result.reply.Error, "") << c.name;
    EXPECT_LT(result.reply.Error.size(), 4096u) << c.name << ": " << result.reply.Error.substr(0, 200);
    EXPECT_EQ(result.reply.StatusCode, 0) << c.name;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// Bodies arrive in pieces of any size: the Base64 text written while they
// arrive must equal the encoding of the whole body.
TEST_F(Forwarding, BodiesOfEverySizeSurviveTheEncodingWhileTheyArrive) {
  std::string all;
  // The product stays within a 32-bit int: 199,999 * 7919 is about 1.58 billion. The result is
  // binary data rather than plain text.
  for (int i = 0; i < 200'000; ++i) all.push_back(static_cast<char>((i * 7919) >> 3));
  HttpTestServer server([&](const TestRequest& r) {
    return TestResponse{200, {}, all.substr(0, std::stoul(r.target.substr(1)))};
  });
  std::vector<message> requests;
  // Sizes 0 to 5 meet every remainder of Base64's three-byte groups. The larger ones lie around
  // powers of two that are common buffer sizes, where a body is likely to be split within a group.
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 16383, 16384, 16385, 65537, 200'000};
  for (const std::size_t n : sizes) {
    message m = request("GET", "/" + std::to_string(n));
    // The size doubles as the ID, because the requests are in flight together and the reply has to
    // be matched to its length.
    m.RequestID = std::to_string(n);
    requests.push_back(std::move(m));
  }
  for (const auto& r : forwardAll(server.url(), std::move(requests))) {
    const std::size_t n = std::stoul(r.reply.RequestID);
    EXPECT_EQ(r.reply.StatusCode, 200) << n;
    EXPECT_EQ(r.rawBody, all.substr(0, n)) << n;
    EXPECT_EQ(r.frame.find("\"body\"") != std::string::npos, n > 0) << n;
  }
}

// The loop keeps a finished request's libcurl handle for the next one without
// resetting it: nothing one request set (method, body, headers it suppressed
// or named, gzip) may reach the next. One request at a time, so every one
// runs on the same handle.
TEST_F(Forwarding, AReusedHandleCarriesNothingFromOneRequestToTheNext) {
  HttpTestServer server([](const TestRequest& r) { return TestResponse{200, {}, "answer to " + r.method}; });
  auto capture = std::make_shared<FrameCapture>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                    std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                    std::chrono::seconds(30));
  ASSERT_TRUE(loop.has_value());
  const std::string agentUA = "Vortlin-Links-Agent/" + std::string(kAgentVersion);
  struct Case {
    std::string method, body;
    HeaderMap headers;
    // What the target must see.
    std::string wantMethod, wantBody, wantContentLength, wantUserAgent, wantAcceptEncoding, wantContentType;
  };
  const Case cases[] = {
      {"POST",
       "abc",
       {{"User-Agent", {"ua"}}, {"Content-Type", {"text/plain"}}, {"Accept-Encoding", {"br"}}},
       "POST",
       "abc",
       "3",
       "ua",
       "br",
       "text/plain"},
      {"GET", "", {}, "GET", "", "", agentUA, "gzip", ""},
      {"HEAD", "", {}, "HEAD", "", "", agentUA, "", ""},
      {"GET", "", {{"Range", {"bytes=0-3"}}}, "GET", "", "", agentUA, "", ""},
      {"PUT", "", {}, "PUT", "", "0", agentUA, "gzip", ""},
      {"GET", "x", {}, "GET", "x", "1", agentUA, "gzip", ""},
      {"DELETE", "", {{"Accept", {"a/b"}}}, "DELETE", "", "", agentUA, "gzip", ""},
      {"GET", "", {}, "GET", "", "", agentUA, "gzip", ""},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(n) + " " + c.method);
    const Forwarded r = forwardNext(**loop, *capture, request(c.method, "/p", c.body, c.headers), n);
    EXPECT_EQ(r.reply.Error, "");
    EXPECT_EQ(r.reply.StatusCode, 200);
    EXPECT_EQ(r.rawBody, c.method == "HEAD" ? "" : "answer to " + c.wantMethod);
    ASSERT_EQ(server.requestCount(), n + 1);
    const TestRequest got = server.requests()[n];
    EXPECT_EQ(got.method, c.wantMethod);
    EXPECT_EQ(got.body, c.wantBody);
    EXPECT_EQ(got.header("Content-Length"), c.wantContentLength);
    EXPECT_EQ(got.header("User-Agent"), c.wantUserAgent);
    EXPECT_EQ(got.header("Accept-Encoding"), c.wantAcceptEncoding);
    EXPECT_EQ(got.header("Content-Type"), c.wantContentType);
    EXPECT_EQ(got.header("Accept"), c.headers.count("Accept") ? "a/b" : "");
    EXPECT_EQ(got.header("Expect"), "");
    EXPECT_EQ(got.header("Range"), c.headers.count("Range") ? "bytes=0-3" : "");
    ++n;
  }
  (*loop)->finish();
}

using testing::RecordingObserver;

// Every reply is reported once, with what the reply carried and the sizes on
// both sides; nothing of the headers or bodies is handed on.
TEST_F(Forwarding, EveryReplyIsReportedWithItsOutcomeAndSizes) {
  const std::string big(kMaxResponseBody + 1, 'z');
  HttpTestServer server([&big](const TestRequest& r) {
    if (r.target == "/big") return TestResponse{200, {}, big};
    return TestResponse{201, {{"Set-Cookie", "secret-cookie"}}, "got " + r.body};
  });
  auto capture = std::make_shared<FrameCapture>();
  auto observer = std::make_shared<RecordingObserver>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                    std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                    std::chrono::seconds(30), observer);
  ASSERT_TRUE(loop.has_value());
  const auto before = std::chrono::system_clock::now();
  (*loop)->submit(withID(request("POST", "/a?q=1", "hello", {{"Authorization", {"Bearer secret"}}}), "ok"));
  (*loop)->submit(withID(request("", "/big"), "big"));
  message bad = withID(request("PUT", "/x"), "bad");
  bad.Body = "abc";
  (*loop)->submit(bad);
  (*loop)->finish();
  std::map<std::string, Forwarded> replies;
  for (const auto& f : capture->waitForFrames(3)) {
    auto r = decodeReply(f);
    replies[r.reply.RequestID] = r;
  }
  const auto records = observer->waitFor(3);
  ASSERT_EQ(records.size(), 3u);

  const RelayRecord& ok = records.at("ok");
  EXPECT_EQ(ok.method, "POST");
  EXPECT_EQ(ok.path, "/a?q=1");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.requestBytes, 5u);
  EXPECT_EQ(ok.responseBytes, 9u);
  EXPECT_FALSE(ok.responseTooLarge);
  EXPECT_GT(ok.duration.count(), 0);
  EXPECT_GE(ok.started, before);

  const RelayRecord& large = records.at("big");
  EXPECT_EQ(large.method, "");
  EXPECT_TRUE(large.responseTooLarge);
  EXPECT_EQ(large.responseBytes, kMaxResponseBody);
  EXPECT_EQ(large.status, 0);
  EXPECT_EQ(large.error, "Get \"" + server.url() + "/big\": response body exceeds 10 MiB");

  const RelayRecord& refused = records.at("bad");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error, "invalid request body");
  EXPECT_EQ(refused.path, "/x");

  // The record states what the gateway was sent.
  for (const auto& [id, r] : records) {
    EXPECT_EQ(r.status, replies[id].reply.StatusCode) << id;
    EXPECT_EQ(r.error, replies[id].reply.Error) << id;
  }
}

// Releases a latch on the way out, so that a failed test never leaves the
// local server's handler waiting.
struct ReleaseOnExit {
  testing::Latch& latch;
  ~ReleaseOnExit() { latch.release(); }
};

std::map<std::string, Forwarded> byID(const std::vector<std::string>& frames) {
  std::map<std::string, Forwarded> out;
  for (const auto& f : frames) {
    auto r = decodeReply(f);
    out[r.reply.RequestID] = r;
  }
  return out;
}

// A loop given a stop, forwarding to a target that holds every request
// until `release` (released at the latest on the way out).
struct StoppableLoop {
  testing::Latch release;
  HttpTestServer server{[this](const TestRequest& r) {
    release.wait();
    return TestResponse{200, {}, r.target};
  }};
  ReleaseOnExit releaseOnExit{release};  // after the server: goes before it
  std::shared_ptr<FrameCapture> capture = std::make_shared<FrameCapture>();
  std::stop_source stop;
  std::unique_ptr<ForwardingLoop> loop;

  StoppableLoop() {
    auto started = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                         std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                         std::chrono::seconds(30), nullptr, stop.get_token());
    EXPECT_TRUE(started.has_value());
    if (started) loop = std::move(*started);
  }
};

// A stop of the connection's generation (start() and submit(), the loop of a
// connection whose reads wait on their own thread): the requests in flight
// are answered, a request that still arrives is refused without reaching the
// target, and the loop closes the connection once the answers are written.
TEST_F(Forwarding, AfterAStopTheAnswersInFlightAreWrittenAndThenTheConnectionCloses) {
  StoppableLoop s;
  ASSERT_TRUE(s.loop);
  s.loop->submit(withID(request("GET", "/first"), "first"));
  s.loop->submit(withID(request("POST", "/second", "body"), "second"));
  ASSERT_TRUE(s.server.waitForRequests(2, testing::kPatience));

  s.stop.request_stop();
  s.loop->submit(withID(request("GET", "/late"), "late"));
  ASSERT_EQ(s.capture->waitForFrames(1).size(), 1u);
  s.release.release();
  auto replies = byID(s.capture->waitForFrames(3));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies["first"].reply.StatusCode, 200);
  EXPECT_EQ(replies["first"].rawBody, "/first");
  EXPECT_EQ(replies["second"].reply.StatusCode, 200);
  EXPECT_EQ(replies["second"].rawBody, "/second");
  EXPECT_EQ(replies["late"].reply.StatusCode, 0);
  EXPECT_EQ(replies["late"].reply.Error, kConnectionClosing);
  EXPECT_EQ(s.capture->waitForClose(), 3u);
  EXPECT_EQ(s.server.requestCount(), 2u);
}

// A request that outlasts the answer window does not keep the connection: it
// closes at the window's end, and the transfer goes on as after any lost
// connection.
TEST_F(Forwarding, TheAnswerWindowEndsWithTheConnectionClosedWhateverIsStillInFlight) {
  StoppableLoop s;
  ASSERT_TRUE(s.loop);
  s.loop->submit(withID(request("GET", "/held"), "held"));
  ASSERT_TRUE(s.server.waitForRequests(1, testing::kPatience));
  s.stop.request_stop();
  EXPECT_EQ(s.capture->waitForClose(), 0u);
  s.release.release();
  const auto frames = s.capture->waitForFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(decodeReply(frames[0]).rawBody, "/held");
}

constexpr std::size_t kMiB = 1024 * 1024;

// Request bodies are held within the budget: one whose body would pass it is
// refused at once and never reaches the target, small requests still go, and
// the bytes go back once the transfers are done. Each upload of 1.5 MiB holds
// 3.5 MiB while its Base64 text is decoded and 1.5 MiB afterwards; large
// bodies may take 7.5 MiB of an 8 MiB budget: three fit.
TEST_F(Forwarding, RequestBodiesBeyondTheBudgetAreRefusedAtOnceWhileSmallRequestsGo) {
  testing::Latch release;
  HttpTestServer server([&](const TestRequest& r) {
    if (r.target != "/small") release.wait();
    return TestResponse{200, {}, std::to_string(r.body.size())};
  });
  ReleaseOnExit releaseOnExit{release};
  BodyBudget budget(8 * kMiB);
  auto capture = std::make_shared<FrameCapture>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture),
                                    std::make_shared<const LocalTarget>(LocalTarget::parse(server.url())),
                                    std::chrono::seconds(30), nullptr, {}, budget);
  ASSERT_TRUE(loop.has_value());
  const std::string upload(3 * kMiB / 2, 'u');
  for (std::size_t i = 0; i < 5; ++i) {
    (*loop)->submit(withID(request("POST", "/up", upload), "up-" + std::to_string(i)));
    // One at a time: each is decoded (or refused) before the next comes.
    ASSERT_TRUE(testing::eventually([&] { return server.requestCount() + capture->frameCount() == i + 1; }));
  }
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(budget.inFlight(), 3 * upload.size());
  auto refused = byID(capture->waitForFrames(2));
  for (const char* id : {"up-3", "up-4"}) {
    EXPECT_EQ(refused[id].reply.StatusCode, 0) << id;
    EXPECT_EQ(refused[id].reply.Error, "agent busy: bodies in flight exceed 8 MiB") << id;
  }
  EXPECT_EQ(budget.refusals(), 2u);

  (*loop)->submit(withID(request("POST", "/small", "tiny"), "small"));
  auto small = byID(capture->waitForFrames(3))["small"];
  EXPECT_EQ(small.reply.StatusCode, 200) << small.reply.Error;
  EXPECT_EQ(small.rawBody, "4");

  release.release();
  auto all = byID(capture->waitForFrames(6));
  for (const char* id : {"up-0", "up-1", "up-2"}) {
    EXPECT_EQ(all[id].reply.StatusCode, 200) << id << ": " << all[id].reply.Error;
    EXPECT_EQ(all[id].rawBody, std::to_string(upload.size())) << id;
  }
  (*loop)->finish();
  EXPECT_TRUE(testing::eventually([&] { return budget.inFlight() == 0; })) << budget.inFlight();
}

// Answers are held within the same budget, across loops (tunnels): while one
// loop's large reply waits for a gateway that does not read, another loop's
// answer that would pass the budget is refused, whether its size is announced
// or not, with nothing of its body sent; a small answer still goes, and once
// the reply has left, so does the larger one.
TEST_F(Forwarding, AnswersBeyondTheBudgetAreRefusedAcrossLoopsWithNothingOfTheirBodySent) {
  const std::string big(5 * kMiB, 'b'), mid(2 * kMiB, 'm');
  const std::string unsized = testing::gzipCompress(std::string(9 * kMiB, 'z'));
  HttpTestServer server([&](const TestRequest& r) {
    if (r.target == "/big") return TestResponse{200, {}, big};
    if (r.target == "/mid") return TestResponse{200, {}, mid};
    if (r.target == "/unsized") return TestResponse{200, {{"Content-Encoding", "gzip"}}, unsized};
    return TestResponse{200, {}, "s"};
  });
  BodyBudget budget(8 * kMiB);
  const auto target = std::make_shared<const LocalTarget>(LocalTarget::parse(server.url()));
  auto stalled = std::make_shared<FrameCapture>();
  stalled->stallWrites();
  auto holding = ForwardingLoop::start(std::make_shared<tunnelConn>(stalled), target, std::chrono::seconds(30), nullptr,
                                       {}, budget);
  ASSERT_TRUE(holding.has_value());
  (*holding)->submit(withID(request("GET", "/big"), "big"));
  // Its reply frame is built and waits for the gateway, holding its room.
  ASSERT_TRUE(testing::eventually([&] { return budget.inFlight() >= base64::encodedLength(big.size()); }));

  auto capture = std::make_shared<FrameCapture>();
  auto loop = ForwardingLoop::start(std::make_shared<tunnelConn>(capture), target, std::chrono::seconds(30), nullptr,
                                    {}, budget);
  ASSERT_TRUE(loop.has_value());
  (*loop)->submit(withID(request("GET", "/mid"), "mid"));
  (*loop)->submit(withID(request("GET", "/unsized"), "unsized"));
  (*loop)->submit(withID(request("GET", "/small"), "small"));
  auto replies = byID(capture->waitForFrames(3));
  for (const char* id : {"mid", "unsized"}) {
    EXPECT_EQ(replies[id].reply.StatusCode, 0) << id;
    EXPECT_EQ(replies[id].reply.Error, "agent busy: bodies in flight exceed 8 MiB") << id;
    EXPECT_EQ(replies[id].reply.Body, "") << id;
    EXPECT_LT(replies[id].frame.size(), 512u) << id;
  }
  EXPECT_EQ(replies["small"].rawBody, "s");

  stalled->resumeWrites();
  const auto held = stalled->waitForFrames(1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(decodeReply(held[0]).rawBody, big);
  ASSERT_TRUE(testing::eventually([&] { return budget.inFlight() == 0; })) << budget.inFlight();
  (*loop)->submit(withID(request("GET", "/mid"), "mid-again"));
  const auto again = byID(capture->waitForFrames(4))["mid-again"];
  EXPECT_EQ(again.reply.StatusCode, 200) << again.reply.Error;
  EXPECT_EQ(again.rawBody, mid);
  EXPECT_EQ(budget.refusals(), 2u);
  (*holding)->finish();
  (*loop)->finish();
  EXPECT_TRUE(testing::eventually([&] { return budget.inFlight() == 0; })) << budget.inFlight();
}

}  // namespace
}  // namespace vortlin
