#include "link/local_http_client.h"

#include <mutex>
#include <vector>

#include "link/local_transfer.h"

namespace vortlin {
namespace {

// Each idle handle keeps its live connection to the target; as many as the
// idle connections a transport keeps in all, so a steady load never closes
// and reopens connections between requests.
constexpr std::size_t kMaxIdleHandles = 100;

class CurlClient final : public LocalHTTPClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { ensureCurlInitialized(); }

  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<LocalResponse> send(const LocalRequest& request) override {
    CURL* h = take();
    LocalTransfer t;
    if (h == nullptr) return fail("cannot create an HTTP transfer");
    if (auto ready = t.prepare(h, request, timeout_); !ready) {
      release(h);
      return fail(std::move(ready.error()));
    }
    const CURLcode rc = curl_easy_perform(h);
    auto response = t.finish(h, rc);
    release(h);
    return response;
  }

 private:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // A handle goes back to the pool with its live connections (libcurl has
  // already closed any connection that a failed or cut transfer left unusable).
  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<LocalHTTPClient> newLocalHTTPClient(std::string_view /*target*/, std::chrono::milliseconds timeout) {
  // libcurl takes the TLS server name from each request's URL, whose host is
  // always the target's own host: the same name the target text gives.
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace vortlin
