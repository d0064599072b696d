/*
 * Serves HTTP/1.1 on a loopback port, with or without TLS, by passing each parsed request to a
 * handler supplied by the test; a small client and a gzip encoder complete the set. One thread
 * accepts and every connection gets its own thread, all using blocking calls. Request records,
 * connection counts and open descriptors sit behind one mutex, whose condition variable wakes
 * tests waiting for requests. Shutting the sockets down is what unblocks the threads so that the
 * destructor can join them.
 */
#include "support/http_test_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <list>

namespace vortlin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Changes ASCII letters only, whatever the locale, which is enough for comparing header names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Keeps repeated headers as separate values, in the order they were received.
std::vector<std::string> valuesOf(const HeaderList& headers, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) out.push_back(v);
  }
  return out;
}

}  // namespace

std::vector<std::string> TestRequest::values(const std::string& name) const { return valuesOf(headers, name); }

// Gives the first value; a missing header and an empty one both yield "".
std::string TestRequest::header(const std::string& name) const {
  auto v = values(name);
  return v.empty() ? "" : v.front();
}

std::string TestHTTPResult::header(const std::string& name) const {
  auto v = valuesOf(headers, name);
  return v.empty() ? "" : v.front();
}

void Latch::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// Returns true at once if release() came earlier, since the flag is never reset, and false on
// timeout.
bool Latch::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return released_; });
}

struct HttpTestServer::Impl {
  TestHandler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<TestRequest> requests;  // guarded by mu
  std::size_t connections = 0;        // guarded by mu
  std::list<std::thread> threads;     // guarded by mu
  std::vector<int> fds;               // open connections, guarded by mu
  bool stopping = false;              // guarded by mu

  template <class Stream>
  void serve(Stream& stream) {
    // Lives across requests because a read may take in bytes of the next one; the parser handles
    // one message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      TestRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so waitForRequests() can see a request whose handler
        // is still blocked. The handler itself runs outside the lock, possibly on several threads
        // at once.
        requests.push_back(r);
        cv.notify_all();
      }
      TestResponse out = handler(r);
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(out.status));
      bool hasLength = false;
      for (const auto& [k, v] : out.headers) {
        // insert, unlike set, keeps repeated names such as two Set-Cookie lines.
        res.insert(k, v);
        if (lower(k) == "content-length") hasLength = true;
      }
      res.body() = std::move(out.body);
      // A length given by the handler wins, even one that differs from the body. Otherwise it is
      // computed, except for 1xx, 204 and 304, which carry no body.
      if (!hasLength && out.status != 204 && out.status != 304 && out.status >= 200) {
        res.content_length(res.body().size());
      }
      res.keep_alive(req.keep_alive());
      // Sends the header alone, so Content-Length still tells the size of the body left out.
      if (r.method == "HEAD") {
        http::response_serializer<http::string_body> sr{res};
        http::write_header(stream, sr, ec);
      } else {
        http::write(stream, res, ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  void acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      // Tested before ec, because the shutdown that stops the server makes accept fail and would
      // otherwise loop forever.
      if (stopping) return;
      if (ec) continue;
      // Counted before any TLS handshake, so failed handshakes are included.
      ++connections;
      fds.push_back(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable {
        beast::error_code ignored;
        if (tls) {
          ssl::stream<tcp::socket&> stream(s, *tls);
          stream.handshake(ssl::stream_base::server, ignored);
          if (!ignored) serve(stream);
        } else {
          serve(s);
        }
        // Removing the descriptor and closing it under one lock means the destructor never shuts
        // down a reused number.
        std::lock_guard lock(mu);
        std::erase(fds, s.native_handle());
        s.close(ignored);
      });
    }
  }
};

HttpTestServer::HttpTestServer(TestHandler handler, std::optional<CertFiles> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    tls_ = true;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  impl_->acceptThread.join();
  // The list is moved out so the joins run without mu, which connection threads take before they
  // end. A handler still waiting on a Latch holds up this join until it returns.
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string HttpTestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<TestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpTestServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t HttpTestServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Counts from the server's start, not from this call, so n is a running total.
bool HttpTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Makes one request on a fresh connection. Exceptions end up in out.error, and if one comes before
// the full response is read, status, headers and body keep their initial values.
TestHTTPResult httpRequest(const std::string& address, const std::string& host, const std::string& method,
                           const std::string& target, const HeaderList& headers, const std::string& body,
                           std::chrono::milliseconds timeout) {
  TestHTTPResult out;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    const auto colon = address.rfind(':');
    tcp::resolver resolver(ioc);
    stream.expires_after(timeout);
    stream.connect(resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, host);
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    // An empty POST or PUT still gets "Content-Length: 0", while an empty GET gets no length.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD response may announce a length but has no body; without skip the parser would wait
    // for those bytes.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// Wraps a raw deflate stream in the gzip header and trailer by hand.
std::string gzipCompress(const std::string& data) {
  beast::zlib::deflate_stream deflater;
  deflater.reset(6, 15, 8, beast::zlib::Strategy::normal);  // raw deflate
  // Leaves room for data that does not shrink: 1000 bytes get a buffer of 1000 + 10 + 1024 = 2034,
  // later cut to the bytes written.
  std::string deflated(data.size() + data.size() / 100 + 1024, '\0');
  beast::zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  zs.next_out = deflated.data();
  zs.avail_out = deflated.size();
  beast::error_code ec;
  deflater.write(zs, beast::zlib::Flush::finish, ec);
  deflated.resize(zs.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  // Lowest byte first, as gzip requires: 0x01020304 becomes 04 03 02 01.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after three.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += deflated;
  out += le32(crc.checksum());
  // The cast keeps the size modulo 2^32, which is how the gzip trailer defines it.
  out += le32(static_cast<std::uint32_t>(data.size()));
  return out;
}

}  // namespace vortlin::testing
