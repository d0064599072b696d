#include "support/callers_in_flight.h"

#include <gtest/gtest.h>

namespace vortlin::testing {

TestResponse CallersInFlight::answerOf(const TestRequest& r) {
  return TestResponse{r.method == "POST" ? 201 : 200, {}, r.method + " " + r.target + " " + r.body};
}

CallersInFlight::CallersInFlight(const std::string& publicAddress, const std::string& host) {
  auto call = [publicAddress, host](std::string method, std::string target, std::string body) {
    return std::async(std::launch::async, [=] { return httpRequest(publicAddress, host, method, target, {}, body); });
  };
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    answered_.push_back(call("GET", "/get-" + n, ""));
    answered_.push_back(call("POST", "/post-" + n, "created " + n));
  }
  slow_ = call("GET", "/slow", "");
}

void CallersInFlight::expectAnsweredButTheSlowOneLost() {
  for (std::size_t i = 0; i < answered_.size(); ++i) {
    const TestHTTPResult got = answered_[i].get();
    const std::string n = std::to_string(i / 2);
    if (i % 2 == 0) {
      EXPECT_EQ(got.status, 200) << got.body << got.error;
      EXPECT_EQ(got.body, "GET /get-" + n + " ");
    } else {
      EXPECT_EQ(got.status, 201) << got.body << got.error;
      EXPECT_EQ(got.body, "POST /post-" + n + " created " + n);
    }
  }
  const TestHTTPResult lost = slow_.get();
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(lost.body, "tunnel connection lost\n");
}

}  // namespace vortlin::testing
