// A small HTTP/1.1 server (Boost.Beast) on 127.0.0.1 for tests: plain or TLS,
// a handler per request (which may block, e.g. on a latch the test
// releases), a record of every request received, and keep-alive.
// Also a blocking HTTP/1.1 client for tests and a gzip helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace vortlin::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;  // request-target as received
  HeaderList headers;  // as received, in order
  std::string body;

  // Values of `name` (case-insensitive), in order.
  std::vector<std::string> values(const std::string& name) const;
  // The first value of `name`, or "" when absent.
  std::string header(const std::string& name) const;
};

struct TestResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Content-Length is set from the body unless the headers name one.
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class HttpTestServer {
 public:
  // Serves on 127.0.0.1 and a free port; with `tls`, HTTPS with those files.
  explicit HttpTestServer(TestHandler handler, std::optional<CertFiles> tls = std::nullopt);
  // Stops accepting, closes every connection and joins the threads.
  // REQUIRES: no handler is still blocked (release your latches first).
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://..." (no trailing slash).
  std::string url() const;

  std::vector<TestRequest> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionCount() const;
  // Waits until at least `n` requests have arrived; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A one-shot latch for handlers that must wait for the test.
class Latch {
 public:
  void release();
  // True when released within `timeout`.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

struct TestHTTPResult {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::string error;  // non-empty when the exchange failed
  std::string header(const std::string& name) const;
};

// One HTTP/1.1 request over a new plain connection to `address` ("ip:port").
// `host` is sent as Host. Fails (error set) after `timeout`.
TestHTTPResult httpRequest(const std::string& address, const std::string& host, const std::string& method,
                           const std::string& target, const HeaderList& headers = {}, const std::string& body = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// gzip (RFC 1952) of `data`.
std::string gzipCompress(const std::string& data);

}  // namespace vortlin::testing
