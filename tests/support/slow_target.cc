/*
 * Answers each request with its own target, first waiting on the latch when the whole target
 * equals the slow path.
 */
#include "support/slow_target.h"

#include <utility>

namespace vortlin::testing {

SlowTarget::SlowTarget(std::string slowPath)
    : slowPath_(std::move(slowPath)), server_([this](const TestRequest& r) {
        if (r.target == slowPath_) latch_.wait();
        return TestResponse{200, {}, r.target};
      }) {}

SlowTarget::~SlowTarget() { release(); }

}  // namespace vortlin::testing
