// The admin HTTP server over real loopback sockets, with its time limits made
// short so that nothing waits for the production values.
#include "admin/http_server.h"
#include "admin/worker_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace vortlin::admin {
namespace {

using namespace std::chrono_literals;

// Upper bound for any single wait on the server; only reached when it hangs.
constexpr auto kWait = 20s;

// Headers stay in the order they arrived, and repeated names are kept as separate entries.
struct Reply {
  std::string statusLine;
  int status = 0;
  HeaderList headers;
  std::string body;
  // Returns a copy of the first match, or nullopt when the header is absent, which lets tests tell
  // a missing header from an empty one.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalsIgnoreCaseASCII(k, name)) return v;
    }
    return std::nullopt;
  }
};

// A blocking loopback client speaking raw HTTP, so that tests control every
// byte and see exactly what the server sends and when it closes.
class RawClient {
 public:
  // A failed connect is only recorded, not reported, because the shutdown test expects a refused
  // connection and reads it through connected().
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{};
    // Only whole seconds are kept, so kWait must be at least one second: a zero SO_RCVTIMEO means
    // no limit, and a hung server would then hang the test.
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWait).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  RawClient(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // The kernel may take only part of the data, so the loop drops what was sent and tries again.
  // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
  // that would kill the test process.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response: status line, headers, and a Content-Length body.
  std::optional<Reply> readReply() {
    std::size_t end;
    // buf_ may already hold this reply, read together with the one before it, so it is searched
    // before more bytes are received.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string_view head(buf_.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = std::string(head.substr(0, lineEnd));
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the code is the three
    // characters from index 9.
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // head stops before the blank line, so the last header has no line end: find gives npos,
    // substr takes the rest, and the loop ends after that header. A reply with no headers skips
    // the loop. Each header must have a space after its colon, as colon + 2 skips both.
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      const std::string_view line = head.substr(0, lineEnd);
      const std::size_t colon = line.find(':');
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    // head is a view into buf_ and is invalid from here on; r already holds its own copies. Bytes
    // beyond the blank line stay for the body and for the next reply.
    buf_.erase(0, end + 4);
    // Without a Content-Length the body counts as empty, which is what lets this method read an
    // interim "100 Continue" reply too.
    const std::size_t length = r.header("Content-Length") ? std::stoul(*r.header("Content-Length")) : 0;
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server ends the connection (after any unread bytes); false
  // when it stays open for the whole receive limit.
  bool closedByPeer() {
    // Received bytes are thrown away and buf_ is not consulted, so call this only after the last
    // reply of interest has been read. The receive limit applies to each recv, not to the whole
    // loop.
    char tmp[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      // A connection reset also counts as closed, since a server that closes with unread request
      // bytes can cause a reset instead of an orderly end. Only an expired receive limit means
      // that the connection is still open.
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  // End of stream, an error and an expired receive limit all give false, so readReply reports each
  // of them as a missing reply.
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Lets a test hold handlers inside the server until it opens the gate.
class Gate {
 public:
  // The arrival is counted before the wait, so waitEntered can see a handler that is still held.
  // Once the gate is open, later callers are counted and pass straight through.
  void enterAndWait() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Counts arrivals in total, not callers held at the moment, and gives false if n is not reached
  // within kWait.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return entered_ >= n; });
  }
  // There is no way to close the gate again, so calling this twice does no harm; TearDown relies
  // on that after tests that opened it themselves.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

constexpr std::size_t kEchoLimit = 16;

class AdminHttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    // The transport is under test here, not the admission: every method of
    // every route is open.
    constexpr RouteOptions kOpen{.get = Proof::None, .other = Proof::None};
    auto router = std::make_shared<Router>();
    router->handle(
        "/",
        [](HttpResponse& res, const HttpRequest& req) {
          if (req.path != "/") return writeNotFound(res);
          res.setHeader("Content-Type", "text/plain");
          res.body = "root";
        },
        kOpen);
    router->handle("/echo",
                   [](HttpResponse& res, const HttpRequest& req) {
                     res.body = req.body + (req.bodyTooLarge ? "|big" : "|ok");
                   },
                   {.postBodyLimit = kEchoLimit, .get = Proof::None, .other = Proof::None});
    router->handle(
        "/block",
        [gate = gate_](HttpResponse& res, const HttpRequest&) {
          gate->enterAndWait();
          res.body = "unblocked";
        },
        kOpen);
    auto server = HttpServer::listen("127.0.0.1:0", router, options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    serving_ = std::async(std::launch::async, [s = server_.get()] { return s->serve(); });
  }

  void TearDown() override {
    // Handlers still held in "/block" must be let go first, or waitStopped below would wait for
    // them until its limit.
    gate_->open();
    if (!server_) return;
    server_->shutdown();
    // A test that has already called get() leaves the future invalid, and waiting on it again
    // would be an error.
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(kWait), std::future_status::ready);
      EXPECT_TRUE(serving_.get().has_value());
    }
    EXPECT_TRUE(server_->waitStopped(kWait));
  }

  unsigned short port() const { return server_->port(); }

  // extra holds whole header lines, each with its own line end, because the blank line that ends
  // the request follows it directly.
  std::optional<Reply> get(RawClient& c, std::string_view path, std::string_view extra = "") {
    if (!c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n")) {
      return std::nullopt;
    }
    return c.readReply();
  }

  std::optional<Reply> post(RawClient& c, std::string_view path, std::string_view body) {
    if (!c.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + std::string(body))) {
      return std::nullopt;
    }
    return c.readReply();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<HttpServer> server_;
  // Declared after server_ and so destroyed before it. A future from std::async waits in its
  // destructor for the task to end, so serve() cannot outlive the server.
  std::future<Result<>> serving_;
};

TEST_F(AdminHttpServerTest, ServesRequestsOnAKeptAliveConnection) {
  start();
  RawClient c(port());
  for (int i = 0; i < 3; ++i) {
    auto r = get(c, "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "root");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    ASSERT_TRUE(r->header("Date"));
    EXPECT_TRUE(std::regex_match(*r->header("Date"), std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                                "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
        << *r->header("Date");
    EXPECT_FALSE(r->header("Connection"));
  }
}

TEST_F(AdminHttpServerTest, HeaderThatTakesTooLongIsCutOffWhileOthersAreServed) {
  HttpServerOptions options;
  options.readHeaderTimeout = 300ms;
  start(options);

  // Taken before connecting, so the time measured at the end cannot come out shorter than the
  // server's own limit.
  const auto begin = std::chrono::steady_clock::now();
  RawClient slow(port());
  ASSERT_TRUE(slow.connected());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The 4044 bytes at 20 ms each would take over 80 seconds, far beyond the 300 ms limit. Since
    // bytes keep arriving, a limit that restarted with each byte would not end this connection.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(4000, 'a');
    for (char ch : request) {
      if (stop || !slow.send(std::string_view(&ch, 1))) return;
      std::this_thread::sleep_for(20ms);
    }
  });

  RawClient other(port());
  auto r = get(other, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  EXPECT_TRUE(slow.closedByPeer());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, options.readHeaderTimeout);
  // The thread uses stop and slow by reference, so it must be joined before either goes out of
  // scope.
  stop = true;
  trickle.join();
}

TEST_F(AdminHttpServerTest, IdleKeptAliveConnectionIsNotCutByTheHeaderLimit) {
  HttpServerOptions options;
  options.readHeaderTimeout = 100ms;
  start(options);
  RawClient c(port());
  ASSERT_TRUE(get(c, "/"));
  // The pause of 400 ms is four times the header limit, so that limit must not run while the
  // connection waits between requests.
  std::this_thread::sleep_for(options.readHeaderTimeout * 4);
  auto r = get(c, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(AdminHttpServerTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  // Idle browsers and scripts must not hold the server's descriptors forever.
  HttpServerOptions options;
  options.idleTimeout = 200ms;
  start(options);
  RawClient c(port());
  auto r = get(c, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->header("Connection"));  // kept alive after the reply...
  EXPECT_TRUE(c.closedByPeer());          // ...and closed once idle (bounded by kWait)
}

TEST_F(AdminHttpServerTest, ReplyHeadersGoOnEveryReplyUnlessTheReplySetsThem) {
  HttpServerOptions options;
  // "Content-Type" is here to clash with the one the "/" handler sets: the handler's "text/plain"
  // must win over this default.
  options.replyHeaders = {{"X-Frame-Options", "DENY"}, {"Content-Type", "text/default"}};
  start(options);
  RawClient c(port());
  auto root = get(c, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->header("X-Frame-Options"), "DENY");
  EXPECT_EQ(root->header("Content-Type"), "text/plain");  // the handler's own
  auto missing = get(c, "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->header("X-Frame-Options"), "DENY");
  RawClient broken(port());
  ASSERT_TRUE(broken.send("BROKEN\r\n\r\n"));  // the server's own error reply
  auto error = broken.readReply();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 400);
  EXPECT_EQ(error->header("X-Frame-Options"), "DENY");
}

// Two jobs fill the pool and stay at the gate, which leaves three waiting. Opening the gate must
// let those three run without a third thread.
TEST(AdminWorkerPool, BusyWorkersAreBoundedAndExcessJobsWaitForThem) {
  Gate gate;
  auto pool = WorkerPool::create(30s, 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool->submit([&] {
      gate.enterAndWait();
      ++done;
    });
  }
  // Only an upper bound can be checked here, as the workers may not have started yet; once two
  // jobs are at the gate, the count must be exactly two.
  EXPECT_LE(pool->threadCount(), 2u);
  ASSERT_TRUE(gate.waitEntered(2));
  EXPECT_EQ(pool->threadCount(), 2u);
  gate.open();
  ASSERT_TRUE(gate.waitEntered(5));  // the waiting jobs ran on the same two workers
  // Jobs count themselves at the gate before they raise done, so reaching five arrivals does not
  // yet mean that five have finished.
  testing::eventually([&] { return done == 5; }, kWait);
  EXPECT_EQ(done, 5);
  EXPECT_LE(pool->threadCount(), 2u);
}

TEST_F(AdminHttpServerTest, BlockedHandlerDoesNotHoldUpOtherRequests) {
  start();
  RawClient blocked(port());
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  RawClient blocked2(port());
  ASSERT_TRUE(blocked2.send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(gate_->waitEntered(2));  // both handlers run at once

  RawClient other(port());
  auto r = get(other, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "root");

  gate_->open();
  for (RawClient* c : {&blocked, &blocked2}) {
    auto done = c->readReply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "unblocked");
  }
}

// The cases sit on both sides of the limit: 16 bytes are read whole and the connection goes on,
// while with 17 the handler sees 16 and the connection ends.
TEST_F(AdminHttpServerTest, HandlerReadsAtMostItsBodyLimit) {
  start();
  struct Case {
    std::string body;
    std::string seen;
    bool closes;
  } cases[] = {
      {"", "|ok", false},
      {std::string(kEchoLimit, 'x'), std::string(kEchoLimit, 'x') + "|ok", false},
      {std::string(kEchoLimit, 'x') + "y", std::string(kEchoLimit, 'x') + "|big", true},
      {std::string(100000, 'z'), std::string(kEchoLimit, 'z') + "|big", true},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    auto r = post(client, "/echo", c.body);
    ASSERT_TRUE(r) << c.body.size();
    EXPECT_EQ(r->body, c.seen);
    EXPECT_EQ(r->header("Connection") == "close", c.closes) << c.body.size();
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      // A second request on the same connection shows that no byte of the first body was left to
      // be taken for a request line.
      auto again = get(client, "/");
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "root");
    }
  }
}

TEST_F(AdminHttpServerTest, ChunkedBodyCountsAgainstTheLimitToo) {
  start();
  RawClient c(port());
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             "a\r\n0123456789\r\n"
             "a\r\nabcdefghij\r\n0\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123456789abcdef|big");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(AdminHttpServerTest, UnreadBodyIsSkippedWhenSmallAndEndsTheConnectionWhenLarge) {
  HttpServerOptions options;
  options.maxDiscardBytes = 1024;
  start(options);

  RawClient small(port());
  auto r = post(small, "/", std::string(1000, 'a'));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("Connection"));
  ASSERT_TRUE(get(small, "/"));

  RawClient large(port());
  ASSERT_TRUE(
      large.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'a')));
  r = large.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "root");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(large.closedByPeer());
}

TEST_F(AdminHttpServerTest, ContinueIsSentOnlyWhenTheBodyIsWanted) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.readReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  // The body is held back until the interim reply has arrived, so a server that waited for the
  // body first would fail the read above.
  ASSERT_TRUE(c.send("abc"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc|ok");

  // "/" reads no body: answered at once, and the unsent body ends the connection.
  RawClient d(port());
  ASSERT_TRUE(d.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  r = d.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
}

TEST_F(AdminHttpServerTest, HeadRepliesCarryNoBody) {
  start();
  RawClient c(port());
  // Both requests go out in one write, so the GET reply comes right behind the HEAD reply and any
  // stray body bytes would show up between them.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The HEAD reply announces 4 bytes but sends none, so the next reply follows at once.
  auto head = c.readReply();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "4");
  // readReply consumed 4 bytes as the HEAD body: they must be the start of the GET reply.
  EXPECT_EQ(head->body, "HTTP");
}

// The server must answer each of these itself, with the exact text as body, and then close, since
// the start of a next request can no longer be relied on. The 4096-byte header exceeds the
// 2048-byte limit and gets 431 instead of 400.
TEST_F(AdminHttpServerTest, MalformedRequestsGetProtocolErrors) {
  HttpServerOptions options;
  options.maxHeaderBytes = 2048;
  start(options);
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(4096, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    auto r = client.readReply();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(AdminHttpServerTest, Http10ConnectionEndsAfterTheReplyUnlessKeptAlive) {
  start();
  RawClient plain(port());
  // No Host header is needed in HTTP/1.0, whereas the same request as HTTP/1.1 is refused with
  // 400.
  ASSERT_TRUE(plain.send("GET / HTTP/1.0\r\n\r\n"));
  auto r = plain.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(plain.closedByPeer());

  RawClient kept(port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.readReply();
  ASSERT_TRUE(r);
  // Staying open is not the default in HTTP/1.0, so the server has to say so; an HTTP/1.1 reply
  // carries no such header.
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(kept.readReply());
}

TEST_F(AdminHttpServerTest, ShutdownStopsListeningClosesIdleAndFinishesRequestsInProgress) {
  HttpServerOptions options;
  options.shutdownGrace = kWait;  // long enough that only the request's own end matters
  start(options);
  RawClient idle(port());
  ASSERT_TRUE(get(idle, "/"));
  RawClient busy(port());
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Shutdown must find this request inside its handler; without the wait it might not have been
  // read yet and would not count as in progress.
  ASSERT_TRUE(gate_->waitEntered(1));

  server_->shutdown();
  // serve() must return although the busy handler is still held; waiting for that handler is the
  // job of waitStopped at the end.
  ASSERT_EQ(serving_.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(serving_.get().has_value());
  EXPECT_FALSE(RawClient(port()).connected());
  EXPECT_TRUE(idle.closedByPeer());

  gate_->open();
  auto r = busy.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unblocked");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_TRUE(server_->waitStopped(kWait));
}

TEST_F(AdminHttpServerTest, ShutdownGraceEndsRequestsThatRunLonger) {
  HttpServerOptions options;
  options.shutdownGrace = 200ms;
  start(options);
  RawClient busy(port());
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(gate_->waitEntered(1));

  const auto begin = std::chrono::steady_clock::now();
  server_->shutdown();
  EXPECT_TRUE(busy.closedByPeer());  // no reply: the handler is still blocked
  // The close must come from the grace period running out, so a server that dropped the busy
  // connection at once would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, options.shutdownGrace);
  gate_->open();  // the handler ends later; its reply goes nowhere
  EXPECT_TRUE(server_->waitStopped(kWait));
}

// Makes its own server instead of calling start, because serve() runs on the test's thread after
// shutdown. If the earlier shutdown were forgotten, that call would block. server_ stays null, so
// TearDown stops early.
TEST_F(AdminHttpServerTest, ShutdownBeforeServingReturnsAtOnce) {
  auto server = HttpServer::listen("127.0.0.1:0", std::make_shared<Router>());
  ASSERT_TRUE(server);
  (*server)->shutdown();
  EXPECT_TRUE((*server)->serve().has_value());
  EXPECT_TRUE((*server)->waitStopped(kWait));
}

TEST(AdminHttpServerListen, FailsAtOnceWhenTheAddressIsTaken) {
  auto first = HttpServer::listen("127.0.0.1:0", std::make_shared<Router>());
  ASSERT_TRUE(first);
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = HttpServer::listen(address, std::make_shared<Router>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind("listen tcp " + address + ": bind: ", 0), 0u) << second.error().message();
}

TEST(AdminHttpServerListen, RejectsMalformedAddresses) {
  // In turn these have no port, no closing bracket, an IPv6 host without brackets, and a port
  // above 65535.
  for (const char* address : {"127.0.0.1", "[::1", "::1:80", "127.0.0.1:99999"}) {
    EXPECT_FALSE(resolveListenAddress(address)) << address;
  }
  auto any = resolveListenAddress(":7075");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->anyHost);
  EXPECT_EQ(any->endpoint.port(), 7075);
  auto v6 = resolveListenAddress("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->endpoint.address().is_v6());
  auto named = resolveListenAddress("localhost:81");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->endpoint.address().is_loopback());
}

}  // namespace
}  // namespace vortlin::admin
