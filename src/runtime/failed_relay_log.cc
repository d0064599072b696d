#include "runtime/failed_relay_log.h"

#include <utility>

#include "link/forward.h"

namespace vortlin {

FailedRelayLog::FailedRelayLog(std::size_t perMinute, Sink sink)
    : lines_(
          perMinute,
          [](const std::string& subdomain, std::size_t count) {
            return "[" + subdomain + "] " + std::to_string(count) +
                   " more failed requests in the last minute were not logged";
          },
          std::move(sink)) {}

void FailedRelayLog::failed(const std::string& subdomain, const RelayRecord& r, Clock::time_point now) {
  lines_.add(
      subdomain,
      [&] {
        const std::string reason =
            r.error.empty() ? "answer larger than " + std::to_string(kMaxResponseBody) + " bytes, cut" : r.error;
        return "[" + subdomain + "] request " + r.requestID + " " + (r.method.empty() ? "GET" : r.method) + " " +
               r.path + " failed: " + reason;
      },
      now);
}

}  // namespace vortlin
