#include "link/net_conn.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <system_error>
#else
#include <winsock2.h>
#include <mstcpip.h>

#include "host/win32/trust_store.h"
#endif
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One I/O thread per object: every socket operation runs on it, so the
// reader's and the writer's operations never overlap inside OpenSSL.
struct IoThread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};

  ~IoThread() { join(); }
  // Lets run() return once every pending operation has completed, and waits for it.
  // REQUIRES: the sockets served by this thread have been closed or are idle.
  void join() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
  // Runs `start(done)` on the I/O thread and waits until it calls done(value).
  template <class T, class Start>
  T run(Start start) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::post(ioc, [&] { start([&promise](T value) { promise.set_value(std::move(value)); }); });
    return future.get();
  }
};

struct NetConnState {
  IoThread io;  // first member: destroyed last, after every handler has run
  std::shared_ptr<ssl::context> tlsContext;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::atomic<bool> closed{false};
  std::string peer;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

struct TLSServerContextState {
  std::shared_ptr<ssl::context> ctx;
};

struct NetConnAccess {
  static std::shared_ptr<NetConn> make() { return std::shared_ptr<NetConn>(new NetConn()); }
  static NetConnState& state(NetConn& c) { return *c.s_; }
  static std::shared_ptr<ssl::context> context(const TLSServerContext& t) { return t.s_->ctx; }
  static std::shared_ptr<TLSServerContext> makeContext() {
    return std::shared_ptr<TLSServerContext>(new TLSServerContext());
  }
  static TLSServerContextState& contextState(TLSServerContext& t) { return *t.s_; }
};

namespace {

void tuneSocket(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);  // a frame is two writes: never hold the second back
  s.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // Where the system does not let these be set, its own values apply.
  const int idle = 30, interval = 15, count = 9;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#elif defined(_WIN32)
  tcp_keepalive timing{1, 30'000, 15'000};  // on, idle ms, interval ms (the probe count is the system's)
  DWORD returned = 0;
  ::WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0, &returned, nullptr, nullptr);
#endif
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

bool isIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The OpenSSL text of a TLS failure, with the certificate check's reason when
// that is what failed.
std::string tlsErrorText(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

enum class Outcome { Done, TimedOut, Canceled };

// Shared by the handlers of one connect; they may outlive the waiting caller's frame.
struct ConnectState {
  explicit ConnectState(asio::io_context& ioc) : resolver(ioc), timer(ioc) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool finished = false;
  Outcome outcome = Outcome::Done;
};

struct ConnectResult {
  error_code ec;
  Outcome outcome = Outcome::Done;
};

// Resolves and connects `socket` (and, when tls is set, runs the client
// handshake) within `timeout`. Runs on the connection's I/O thread.
ConnectResult connectOnIoThread(NetConnState& s, const std::string& host, const std::string& port,
                                std::chrono::milliseconds timeout, const std::stop_token* stop) {
  auto st = std::make_shared<ConnectState>(s.io.ioc);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::promise<ConnectResult> promise;
  auto future = promise.get_future();
  auto finish = [st, &promise](error_code ec) {
    if (st->finished) return;
    st->finished = true;
    st->timer.cancel();
    promise.set_value({ec, st->outcome});
  };
  auto abandon = [st, &s](Outcome why) {
    if (st->finished) return;
    st->outcome = why;
    st->resolver.cancel();
    error_code ignored;
    s.socket().close(ignored);
  };
  asio::post(s.io.ioc, [&, st, finish, abandon] {
    st->timer.expires_after(timeout);
    st->timer.async_wait([abandon](error_code ec) {
      if (!ec) abandon(Outcome::TimedOut);
    });
    st->resolver.async_resolve(host, port, [&, st, finish](error_code ec, tcp::resolver::results_type results) {
      if (ec || st->finished) return finish(ec ? ec : asio::error::operation_aborted);
      asio::async_connect(s.socket(), results, [&, st, finish](error_code ec, const tcp::endpoint& ep) {
        if (ec || st->finished) return finish(ec ? ec : asio::error::operation_aborted);
        s.peer = endpointText(ep);
        tuneSocket(s.socket());
        if (!s.tls) return finish({});
        s.tls->async_handshake(ssl::stream_base::client, [finish](error_code ec) { finish(ec); });
      });
    });
  });
  if (stop != nullptr) {
    onStop.emplace(*stop, [&s, abandon] { asio::post(s.io.ioc, [abandon] { abandon(Outcome::Canceled); }); });
  }
  ConnectResult r = future.get();
  onStop.reset();  // after this no cancellation is posted any more
  return r;
}

}  // namespace

NetConn::NetConn() : s_(std::make_unique<NetConnState>()) {}

NetConn::~NetConn() {
  close();
  // Sockets are members of s_: stop the thread before they are destroyed.
  s_->io.join();
}

const std::string& NetConn::remoteAddress() const noexcept { return s_->peer; }

#ifndef _WIN32
namespace {

// Plain TCP on POSIX: the calling thread makes the system calls itself. A
// hand-over to the I/O thread costs two thread switches per read or write,
// which dominated the relay's CPU time. Every call is non-blocking and waits
// in poll(); close() only shuts the socket down, which wakes every poll, and
// the descriptor is closed with the object, so it is never reused under a
// caller.
bool directIO(const NetConnState& s) { return s.plain.has_value() && !s.tls; }

void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

std::string closedText(const char* op, const NetConnState& s) {
  return std::string(op) + " " + s.peer + ": use of closed network connection";
}

Result<std::size_t> directRead(NetConnState& s, char* dst, std::size_t n) {
  const int fd = s.plain->native_handle();
  for (;;) {
    if (s.closed) return fail(closedText("read", s));
    const ssize_t got = ::recv(fd, dst, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      if (s.closed) return fail(closedText("read", s));
      return std::size_t{0};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      waitFor(fd, POLLIN);
      continue;
    }
    if (s.closed) return fail(closedText("read", s));
    return fail("read " + s.peer + ": " + std::system_category().message(err));
  }
}

Result<> directWrite(NetConnState& s, iovec* iov, int count) {
  const int fd = s.plain->native_handle();
  while (count > 0) {
    if (s.closed) return fail(closedText("write", s));
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        waitFor(fd, POLLOUT);
        continue;
      }
      if (s.closed) return fail(closedText("write", s));
      return fail("write " + s.peer + ": " + std::system_category().message(err));
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace
#endif

Result<std::size_t> NetConn::readSome(char* dst, std::size_t n) {
  using R = std::pair<error_code, std::size_t>;
  NetConnState& s = *s_;
#ifndef _WIN32
  if (directIO(s)) return directRead(s, dst, n);
#endif
  const R r = s.io.run<R>([&](auto done) {
    if (s.closed) return done(R{asio::error::operation_aborted, 0});
    auto handler = [done](error_code ec, std::size_t got) { done(R{ec, got}); };
    if (s.tls) {
      s.tls->async_read_some(asio::buffer(dst, n), handler);
    } else {
      s.plain->async_read_some(asio::buffer(dst, n), handler);
    }
  });
  if (!r.first) return r.second;
  if (s.closed) return fail("read " + s.peer + ": use of closed network connection");
  // A peer that closes without a TLS close_notify has still ended the stream.
  if (r.first == asio::error::eof || r.first == ssl::error::stream_truncated) return std::size_t{0};
  return fail("read " + s.peer + ": " + r.first.message());
}

namespace {

template <class Buffers>
Result<> writeBuffers(NetConnState& s, const Buffers& buffers) {
  const error_code ec = s.io.run<error_code>([&](auto done) {
    if (s.closed) return done(error_code(asio::error::operation_aborted));
    auto handler = [done](error_code ec, std::size_t) { done(ec); };
    if (s.tls) {
      asio::async_write(*s.tls, buffers, handler);
    } else {
      asio::async_write(*s.plain, buffers, handler);
    }
  });
  if (!ec) return {};
  if (s.closed) return fail("write " + s.peer + ": use of closed network connection");
  return fail("write " + s.peer + ": " + ec.message());
}

}  // namespace

Result<> NetConn::writeAll(std::string_view bytes) {
#ifndef _WIN32
  if (directIO(*s_)) {
    iovec iov[1] = {{const_cast<char*>(bytes.data()), bytes.size()}};
    return directWrite(*s_, iov, 1);
  }
#endif
  return writeBuffers(*s_, asio::buffer(bytes.data(), bytes.size()));
}

Result<> NetConn::writeVector(std::span<const std::string_view> pieces) {
#ifndef _WIN32
  if (directIO(*s_)) {
    // sendmsg takes at most IOV_MAX pieces at a time.
    constexpr std::size_t kMaxPieces = 1024;
    std::vector<iovec> iov;
    iov.reserve(std::min(pieces.size(), kMaxPieces));
    for (std::size_t at = 0; at < pieces.size(); at += kMaxPieces) {
      iov.clear();
      for (const std::string_view p : pieces.subspan(at, std::min(kMaxPieces, pieces.size() - at))) {
        if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
      }
      if (auto r = directWrite(*s_, iov.data(), static_cast<int>(iov.size())); !r) return r;
    }
    return {};
  }
#endif
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const std::string_view p : pieces) buffers.push_back(asio::buffer(p.data(), p.size()));
  return writeBuffers(*s_, buffers);
}

void NetConn::close() noexcept {
  NetConnState& s = *s_;
  if (s.closed.exchange(true)) return;
#ifndef _WIN32
  if (directIO(s)) {
    // Wakes the callers waiting in poll(); the descriptor stays open until
    // the object goes (see directIO).
    ::shutdown(s.plain->native_handle(), SHUT_RDWR);
    return;
  }
#endif
  asio::post(s.io.ioc, [&s] {
    error_code ignored;
    if (!s.plain && !s.tls) return;
    s.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s.socket().close(ignored);
  });
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

Result<std::shared_ptr<NetConn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                         std::stop_token stop) {
  auto hp = splitHostPort(address);
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  if (!hp) return fail(prefix + "missing port in address");
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  s.plain.emplace(s.io.ioc);
  if (stop.stop_requested()) return fail(prefix + "operation was canceled");
  const ConnectResult r = connectOnIoThread(s, hp->first, hp->second, timeout, &stop);
  if (r.outcome == Outcome::TimedOut) return fail(prefix + "i/o timeout");
  if (r.outcome == Outcome::Canceled) return fail(prefix + "operation was canceled");
  if (r.ec) return fail(prefix + r.ec.message());
#ifndef _WIN32
  // Reads and writes now run on the caller's thread (directIO). The idle I/O
  // thread would still be woken by the reactor for every arrival on the
  // socket, so it ends here.
  s.io.join();
#endif
  return conn;
}

namespace {

// The client context of gateway connections, shared by all of them: loading
// the machine's trusted roots costs about 1 MiB per context, which with one
// context per connection grew with the number of tunnels. A new context (with
// the roots read afresh) is made when the trust locations in the environment
// change, when every connection using the old one has ended, or after
// kTrustReload, so a changed trust store reaches new connections in bounded
// time.
std::shared_ptr<ssl::context> gatewayClientContext() {
  constexpr auto kTrustReload = std::chrono::minutes(10);
  struct Cached {
    std::string locations;
    std::weak_ptr<ssl::context> context;
    std::chrono::steady_clock::time_point made;
  };
  static std::mutex mu;
  static Cached cached;
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  const std::string locations = env(X509_get_default_cert_file_env()) + '\n' + env(X509_get_default_cert_dir_env());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (auto ctx = cached.context.lock(); ctx && cached.locations == locations && now - cached.made < kTrustReload) {
    return ctx;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
#ifdef _WIN32
  win32::addSystemRootCertificates(ctx->native_handle());  // Windows keeps its roots in the system store
#endif
  ctx->set_verify_mode(ssl::verify_peer);
  cached = Cached{locations, ctx, now};
  return ctx;
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialTLS(std::string_view address, std::string_view serverName,
                                         std::chrono::milliseconds timeout) {
  auto hp = splitHostPort(address);
  if (!hp) return fail("dial tcp " + std::string(address) + ": missing port in address");
  std::string name(serverName);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return fail("tls: no server name to check the gateway's certificate against");

  const std::shared_ptr<ssl::context> ctx = gatewayClientContext();
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  s.tlsContext = ctx;
  s.tls.emplace(s.io.ioc, *ctx);
  SSL* ssl = s.tls->native_handle();
  if (isIPAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
  const ConnectResult r = connectOnIoThread(s, hp->first, hp->second, timeout, nullptr);
  if (r.outcome == Outcome::TimedOut) return fail("dial tcp " + std::string(address) + ": i/o timeout");
  if (r.ec) {
    if (r.ec.category() == asio::error::get_ssl_category() || r.ec == ssl::error::stream_truncated) {
      return fail("tls: " + tlsErrorText(r.ec, ssl));
    }
    return fail("dial tcp " + std::string(address) + ": " + r.ec.message());
  }
  return conn;
}

TLSServerContext::TLSServerContext() : s_(std::make_unique<TLSServerContextState>()) {}
TLSServerContext::~TLSServerContext() = default;

Result<std::shared_ptr<TLSServerContext>> TLSServerContext::load(const std::string& certFile,
                                                                  const std::string& keyFile, Versions versions) {
  auto out = NetConnAccess::makeContext();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (versions == Versions::TLS13Only) {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  }
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return fail("tls: loading certificate " + certFile + ": " + ec.message());
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail("tls: loading key " + keyFile + ": " + ec.message());
  NetConnAccess::contextState(*out).ctx = std::move(ctx);
  return out;
}

struct ListenerState {
  IoThread io;
  tcp::acceptor acceptor{io.ioc};
  std::atomic<bool> closed{false};
};

Listener::Listener() : s_(std::make_unique<ListenerState>()) {}

Listener::~Listener() {
  close();
  s_->io.join();
}

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(std::move(hp.error()));
  std::unique_ptr<Listener> l(new Listener());
  ListenerState& s = *l->s_;
  const error_code ec = s.io.run<error_code>([&](auto done) {
    error_code ec;
    tcp::resolver resolver(s.io.ioc);
    auto results = resolver.resolve(hp->first, hp->second.empty() ? "0" : hp->second, ec);
    if (ec) return done(ec);
    const tcp::endpoint ep = results.begin()->endpoint();
    s.acceptor.open(ep.protocol(), ec);
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(ep, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    done(ec);
  });
  if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
  return l;
}

std::string Listener::address() const {
  error_code ec;
  return endpointText(s_->acceptor.local_endpoint(ec));
}

Result<std::shared_ptr<NetConn>> Listener::accept() {
  auto conn = NetConnAccess::make();
  NetConnState& cs = NetConnAccess::state(*conn);
  ListenerState& s = *s_;
  using R = std::pair<error_code, std::optional<tcp::socket>>;
  R r = s.io.run<R>([&](auto done) {
    if (s.closed) return done(R{asio::error::operation_aborted, std::nullopt});
    s.acceptor.async_accept(cs.io.ioc, [done](error_code ec, tcp::socket socket) {
      done(R{ec, ec ? std::nullopt : std::optional<tcp::socket>(std::move(socket))});
    });
  });
  if (r.first) {
    if (s.closed) return fail("accept: use of closed listener");
    return fail("accept: " + r.first.message());
  }
  error_code ec;
  cs.peer = endpointText(r.second->remote_endpoint(ec));
  tuneSocket(*r.second);
  cs.plain.emplace(std::move(*r.second));
  return conn;
}

Result<> Listener::handshakeAsServer(NetConn& conn, const TLSServerContext& tls, std::chrono::milliseconds timeout) {
  NetConnState& s = NetConnAccess::state(conn);
  auto ctx = NetConnAccess::context(tls);
  const error_code ec = s.io.run<error_code>([&](auto done) {
    s.tlsContext = ctx;
    s.tls.emplace(std::move(*s.plain), *ctx);
    s.plain.reset();
    auto timer = std::make_shared<asio::steady_timer>(s.io.ioc, timeout);
    auto finished = std::make_shared<bool>(false);
    timer->async_wait([&s, finished](error_code ec) {
      if (ec || *finished) return;
      error_code ignored;
      s.socket().close(ignored);
    });
    s.tls->async_handshake(ssl::stream_base::server, [done, timer, finished](error_code ec) {
      *finished = true;
      timer->cancel();
      done(ec);
    });
  });
  if (ec) return fail("tls handshake with " + s.peer + ": " + ec.message());
  return {};
}

void Listener::close() noexcept {
  ListenerState& s = *s_;
  if (s.closed.exchange(true)) return;
  asio::post(s.io.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
}

}  // namespace vortlin
