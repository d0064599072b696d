// Public callers that wait at once for their answers through a gateway, for
// tests of what a restart or a stop does to the requests in flight: three
// GETs of /get-N and three POSTs to /post-N whose answers the target gives
// in time, and one GET of /slow that the target holds longer.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace vortlin::testing {

class CallersInFlight {
 public:
  static constexpr std::size_t kCalls = 7;

  // What the local target answers each request with: 201 for a POST, else
  // 200, and "METHOD target body".
  static TestResponse answerOf(const TestRequest& r);

  // Starts the callers, each on a thread of its own, at the public address
  // `publicAddress` with Host `host`.
  CallersInFlight(const std::string& publicAddress, const std::string& host);

  // Waits for every caller; EXPECTs that the six got the target's answers and
  // /slow got 502 "tunnel connection lost".
  void expectAnsweredButTheSlowOneLost();

 private:
  std::vector<std::future<TestHTTPResult>> answered_;
  std::future<TestHTTPResult> slow_;
};

}  // namespace vortlin::testing
