#include "target/local_http_client.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "target/local_transfer.h"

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
    for (const IdleHandle& idle : idle_) curl_easy_cleanup(idle.handle);
  }

  Result<LocalResponse> send(const LocalRequest& request, std::optional<CertificateDigest>* untrusted) override {
    CURL* h = take(request.trustedCertificate);
    LocalTransfer t;
    if (h == nullptr) return fail("cannot create an HTTP transfer");
    if (auto ready = t.prepare(h, request, timeout_); !ready) {
      release(h, request.trustedCertificate);
      return fail(std::move(ready.error()));
    }
    const CURLcode rc = curl_easy_perform(h);
    auto response = t.finish(h, rc);
    if (untrusted != nullptr) *untrusted = t.untrustedCertificate();
    release(h, request.trustedCertificate);
    return response;
  }

 private:
  // A handle keeps the connections its transfers opened, and libcurl does not
  // tell one trusted digest from another when it reuses them: a handle only
  // ever serves requests that trust the same digest (or none).
  struct IdleHandle {
    CURL* handle;
    std::optional<CertificateDigest> trusted;
  };

  CURL* take(const std::optional<CertificateDigest>& trusted) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->trusted != trusted) continue;
        CURL* h = it->handle;
        idle_.erase(std::next(it).base());
        return h;
      }
    }
    return curl_easy_init();
  }

  // A handle goes back to the pool with its live connections (libcurl has
  // already closed any connection that a failed or cut transfer left unusable).
  void release(CURL* h, const std::optional<CertificateDigest>& trusted) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back({h, trusted});
      return;
    }
    curl_easy_cleanup(h);
  }

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<IdleHandle> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<LocalHTTPClient> newLocalHTTPClient(std::chrono::milliseconds timeout) {
  // libcurl takes the TLS server name from each request's URL, whose host is
  // always the target's own host: the same name the target text gives.
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace vortlin
