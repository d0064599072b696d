#include "runtime/traffic.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/log.h"

namespace vortlin {

// Each counter is exact by itself, but they are not read as one snapshot: figures() may see a
// request in one counter and not yet in the next.
struct Traffic::Counters {
  using Counter = std::atomic<std::uint64_t>;
  Counter connectionAttempts{0};
  Counter registrationRefusals{0};
  std::array<Counter, 5> relayedByClass{};
  Counter relayedOther{0};
  Counter relayErrors{0};
  std::array<Counter, kRelayDurationBuckets.size() + 1> durationBuckets{};
  Counter durationSumNs{0};
  Counter requestBodyBytes{0};
  Counter responseBodyBytes{0};

  static void add(Counter& c, std::uint64_t n = 1) noexcept { c.fetch_add(n, std::memory_order_relaxed); }
  static std::uint64_t read(const Counter& c) noexcept { return c.load(std::memory_order_relaxed); }

  void count(const RelayRecord& r) noexcept {
    // An error text decides first, so a failed relay counts as an error whatever its status holds.
    if (!r.error.empty()) {
      add(relayErrors);
    } else if (r.status >= 100 && r.status <= 599) {
      // 404 / 100 - 1 gives 3, the 4xx slot; the range check above keeps the index within 0 to 4.
      add(relayedByClass[static_cast<std::size_t>(r.status / 100 - 1)]);
    } else {
      add(relayedOther);
    }
    const double seconds = std::chrono::duration<double>(r.duration).count();
    // Bounds are inclusive: 0.25 s stays in bucket 2, 0.3 s moves on to bucket 3, and anything
    // over 60 s ends in the extra slot 7.
    std::size_t bucket = 0;
    while (bucket < kRelayDurationBuckets.size() && seconds > kRelayDurationBuckets[bucket]) ++bucket;
    add(durationBuckets[bucket]);
    // A negative duration counts as 0; cast to unsigned it would become a huge number and spoil
    // the sum.
    add(durationSumNs, static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.duration.count())));
    add(requestBodyBytes, r.requestBytes);
    add(responseBodyBytes, r.responseBytes);
  }

  TunnelFigures figures() const noexcept {
    TunnelFigures f;
    f.connectionAttempts = read(connectionAttempts);
    f.registrationRefusals = read(registrationRefusals);
    for (std::size_t i = 0; i < relayedByClass.size(); ++i) f.relayedByClass[i] = read(relayedByClass[i]);
    f.relayedOther = read(relayedOther);
    f.relayErrors = read(relayErrors);
    for (std::size_t i = 0; i < durationBuckets.size(); ++i) f.durationBuckets[i] = read(durationBuckets[i]);
    f.durationSumSeconds = static_cast<double>(read(durationSumNs)) / 1e9;
    f.requestBodyBytes = read(requestBodyBytes);
    f.responseBodyBytes = read(responseBodyBytes);
    return f;
  }
};

class Traffic::Observer final : public TunnelObserver {
 public:
  Observer(std::shared_ptr<Traffic> traffic, std::string subdomain, std::shared_ptr<Counters> counters)
      : traffic_(std::move(traffic)), subdomain_(std::move(subdomain)), counters_(std::move(counters)) {}

  void dialing() noexcept override { Counters::add(counters_->connectionAttempts); }
  void connectionOpened() noexcept override { traffic_->openConnections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() noexcept override { traffic_->openConnections_.fetch_sub(1, std::memory_order_relaxed); }
  void registrationRefused() noexcept override { Counters::add(counters_->registrationRefusals); }

  void relayed(RelayRecord&& record) noexcept override {
    counters_->count(record);
    try {
      // Counting is done by now and allocates nothing, so running out of memory from here on loses
      // no figures. The cut serves both the log and the ring.
      cutForActivity(record);
      if (FailedRelayLog::isFailure(record)) {
        traffic_->failures_.failed(subdomain_, record, FailedRelayLog::Clock::now());
      }
      // Comes last because the move takes the record's strings, which the failure log still
      // needed.
      traffic_->activity_.record(ActivityEntry{subdomain_, std::move(record)});
    } catch (const std::bad_alloc&) {
      // Out of memory: the request still counted; its entry is lost.
    }
  }

 private:
  // Keeps the ring, the log and the connection count alive for as long as a run holds its
  // observer.
  const std::shared_ptr<Traffic> traffic_;
  const std::string subdomain_;
  const std::shared_ptr<Counters> counters_;
};

Traffic::Traffic(Options options)
    : startTime_(std::chrono::system_clock::now()),
      activity_(options.activityCapacity),
      failures_(options.failedLinesPerMinute,
                options.logSink ? std::move(options.logSink)
                                : FailedRelayLog::Sink([](std::string_view line) { log::line(line); })) {}

std::shared_ptr<Traffic> Traffic::create(Options options) {
  // std::make_shared cannot reach the private constructor. The object must be owned by a
  // shared_ptr, since observerFor() calls shared_from_this().
  return std::shared_ptr<Traffic>(new Traffic(std::move(options)));
}

std::shared_ptr<TunnelObserver> Traffic::observerFor(const std::string& subdomain) {
  std::shared_ptr<Counters> counters;
  {
    std::lock_guard lock(countersMu_);
    // The first call for a subdomain creates its counters and later calls share them. The
    // subdomain shows up in figures() from then on, with zeros at first.
    auto& slot = counters_[subdomain];
    if (!slot) slot = std::make_shared<Counters>();
    counters = slot;
  }
  return std::make_shared<Observer>(shared_from_this(), subdomain, std::move(counters));
}

std::map<std::string, TunnelFigures> Traffic::figures() const {
  std::map<std::string, std::shared_ptr<Counters>> counters;
  {
    std::lock_guard lock(countersMu_);
    // Copies pointers, not figures, so the lock is free again before the counters are read.
    counters = counters_;
  }
  std::map<std::string, TunnelFigures> out;
  for (const auto& [sub, c] : counters) out.emplace(sub, c->figures());
  return out;
}

}  // namespace vortlin
