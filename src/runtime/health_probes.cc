#include "runtime/health_probes.h"

#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/detached_thread.h"
#include "runtime/app.h"
#include "runtime/health_probe.h"
#include "target/local_transfer.h"
#include "target/transfer_multi.h"

namespace vortlin {
namespace {

// The longest wait without any event; libcurl's timers and new probes end it earlier.
constexpr std::chrono::milliseconds kIdleWait{10'000};
constexpr long kReceiveBufferBytes = 1024;  // libcurl's least

// One probe in flight: its transfer, its request and where it records.
class ProbeTransfer final : public LocalTransfer {
 public:
  ProbeTransfer(std::string sub, const TunnelConfig& t) : sub(std::move(sub)), request(probeRequest(t)) {}
  const std::string sub;
  const LocalRequest request;  // must outlive the transfer
};

}  // namespace

struct HealthProbes::State {
  State(std::shared_ptr<App> app, std::chrono::milliseconds timeout, std::size_t maxRunning,
        std::unique_ptr<TransferMulti> multi)
      : app(std::move(app)), timeout(timeout), maxRunning(maxRunning), multi(std::move(multi)) {}

  void run();
  // Adds the tunnels of a sweep to those waiting; a newer copy replaces a
  // waiting one and keeps its place.
  void enqueue(std::vector<TunnelConfig>& batch);
  // Starts waiting probes, in the order they came, while there is room.
  void startWaiting();
  void start(const std::string& sub, const TunnelConfig& t);
  void collectEnded();

  const std::shared_ptr<App> app;
  const std::chrono::milliseconds timeout;
  const std::size_t maxRunning;
  const std::unique_ptr<TransferMulti> multi;  // the thread's; wake() from any thread

  std::mutex mu;
  std::vector<TunnelConfig> inbox;  // guarded by mu
  bool finishing = false;           // guarded by mu

  // Owned by the probes' thread.
  std::deque<std::string> order;                          // waiting subdomains, oldest first
  std::unordered_map<std::string, TunnelConfig> waiting;  // by subdomain
  std::size_t running = 0;                                // probes in flight
};

HealthProbes::HealthProbes(std::shared_ptr<State> s) : s_(std::move(s)) {}

HealthProbes::~HealthProbes() { finish(); }

Result<std::unique_ptr<HealthProbes>> HealthProbes::start(std::shared_ptr<App> app, std::chrono::milliseconds timeout,
                                                          long maxConnections) {
  const std::string prefix = "cannot start the health checks: ";
  if (maxConnections <= 0) maxConnections = connectionBudget();
  const std::size_t maxRunning =
      maxConnections > 0 ? static_cast<std::size_t>(maxConnections) : std::numeric_limits<std::size_t>::max();
  // The bound is kept here, not by libcurl, so that a probe's time limit
  // starts with its transfer rather than while it waits for a connection.
  // No connection is kept idle: each probe closes its own.
  auto multi = TransferMulti::open(0, 0);
  if (!multi) return fail(prefix + multi.error().message());
  auto state = std::make_shared<State>(std::move(app), timeout, maxRunning, std::move(*multi));
  // Detached: the thread owns the state and outlives the health loop while
  // probes are still in flight.
  if (auto started = startDetached([state] { state->run(); }); !started) {
    return fail(prefix + started.error().message());
  }
  return std::unique_ptr<HealthProbes>(new HealthProbes(std::move(state)));
}

void HealthProbes::probe(std::vector<TunnelConfig> tunnels) {
  if (tunnels.empty()) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    s_->inbox.insert(s_->inbox.end(), std::make_move_iterator(tunnels.begin()), std::make_move_iterator(tunnels.end()));
  }
  s_->multi->wake();
}

void HealthProbes::finish() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    s_->finishing = true;
  }
  s_->multi->wake();
}

void HealthProbes::State::run() {
  std::vector<TunnelConfig> batch;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mu);
      batch.swap(inbox);
      stopping = finishing;
    }
    // Probes handed over before finish() start while there is room.
    enqueue(batch);
    startWaiting();
    if (stopping) {
      order.clear();
      waiting.clear();
      if (running == 0) return;
    }
    multi->waitAndAct(kIdleWait);
    collectEnded();
  }
}

void HealthProbes::State::enqueue(std::vector<TunnelConfig>& batch) {
  for (TunnelConfig& t : batch) {
    std::string sub = t.Subdomain;
    if (waiting.insert_or_assign(sub, std::move(t)).second) order.push_back(std::move(sub));
  }
  batch.clear();
}

void HealthProbes::State::startWaiting() {
  while (!order.empty() && running < maxRunning) {
    const std::string sub = std::move(order.front());
    order.pop_front();
    auto it = waiting.find(sub);
    const TunnelConfig t = std::move(it->second);
    waiting.erase(it);
    start(sub, t);
  }
}

void HealthProbes::State::start(const std::string& sub, const TunnelConfig& t) {
  auto probe = std::make_unique<ProbeTransfer>(sub, t);
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    (void)recordProbe(*app, sub, fail("cannot create an HTTP transfer"));
    return;
  }
  if (auto ready = probe->prepare(h, probe->request, timeout); !ready) {
    curl_easy_cleanup(h);
    (void)recordProbe(*app, sub, fail(std::move(ready.error())));
    return;
  }
  // Probes share no connections: each opens its own (never joining another
  // probe's, not even an HTTP/2 one, which libcurl would otherwise multiplex
  // whatever digest that one was trusted by) and closes it when it ends.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A probe reads only the answer's head; libcurl's default 16 KiB receive
  // buffer, times every tunnel of a sweep, is memory the allocator keeps.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (const CURLMcode rc = multi->add(h); rc != CURLM_OK) {
    curl_easy_cleanup(h);
    (void)recordProbe(*app, sub, fail(probe->errorText(curl_multi_strerror(rc))));
    return;
  }
  ++running;
  probe.release();  // owned through the handle's private pointer until it ends
}

void HealthProbes::State::collectEnded() {
  while (const auto ended = multi->nextEnded()) {
    char* priv = nullptr;
    curl_easy_getinfo(ended->handle, CURLINFO_PRIVATE, &priv);
    std::unique_ptr<ProbeTransfer> probe(static_cast<ProbeTransfer*>(reinterpret_cast<LocalTransfer*>(priv)));
    const Result<LocalResponse> response = probe->finish(ended->handle, ended->result);
    curl_easy_cleanup(ended->handle);
    --running;
    (void)recordProbe(*app, probe->sub, response);
  }
}

}  // namespace vortlin
