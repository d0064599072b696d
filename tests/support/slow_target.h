// A local target that holds one path's answers until the test lets them go,
// for tests of requests in flight (a slow answer that must hold nothing else
// up, a time limit, a connection that ends meanwhile).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/http_test_server.h"

namespace vortlin::testing {

// Answers every request 200 with its request-target as the body; a request
// for `slowPath` is answered only after release(). The object's end
// releases too, before the server waits for its handlers, so a test that
// fails early never leaves a handler waiting.
class SlowTarget {
 public:
  explicit SlowTarget(std::string slowPath = "/slow");
  ~SlowTarget();
  SlowTarget(const SlowTarget&) = delete;
  SlowTarget& operator=(const SlowTarget&) = delete;

  // Lets the held answers, and every later one, go. Thread-safe.
  void release() { latch_.release(); }

  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.url(); }
  std::size_t requestCount() const { return server_.requestCount(); }
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.waitForRequests(n, timeout);
  }

 private:
  const std::string slowPath_;
  Latch latch_;
  HttpTestServer server_;  // after latch_, on which its handlers wait
};

}  // namespace vortlin::testing
