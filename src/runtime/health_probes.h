// The probes of the health loop's sweeps. Every probe is a libcurl transfer
// on one multi handle driven by one thread, so a sweep of 1,000 tunnels
// costs 1,000 transfers, not 1,000 thread starts, and slow targets hold
// sockets, not threads. Each probe sends exactly the request of testTunnel's
// blocking probe and records its outcome the same way.
//
// Probes run side by side, as many as a share of the descriptor limit
// allows; those beyond it wait, and a probe's time limit starts only when its
// transfer does. A tunnel (by the subdomain its result is recorded under) has
// at most one probe waiting: a newer sweep's copy takes its place. A probe
// of a slow target may still be running when the next sweep's starts;
// whichever ends last sets the result, as with probes of the admin test.
// Probes share no connections: each is closed when its probe ends.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vortlin {

class App;

class HealthProbes {
 public:
  // Starts the probes' thread. Each probe gets `timeout` in all; at most
  // `maxConnections` run at once (0: the share of the descriptor limit).
  static Result<std::unique_ptr<HealthProbes>> start(std::shared_ptr<App> app, std::chrono::milliseconds timeout,
                                                     long maxConnections = 0);
  // finish(); does not wait for the probes in flight.
  ~HealthProbes();
  HealthProbes(const HealthProbes&) = delete;
  HealthProbes& operator=(const HealthProbes&) = delete;

  // Probes each of `tunnels` (copies), recorded under its Subdomain. Never
  // waits for I/O. Thread-safe.
  void probe(std::vector<TunnelConfig> tunnels);

  // No more probes come. Those handed over start while there is room, the
  // rest (beyond the connection bound) are dropped. Probes in flight
  // are not cancelled: each runs to its end (bounded by its time limit) and
  // records its result, and then the thread ends. Thread-safe; idempotent.
  void finish();

 private:
  struct State;
  explicit HealthProbes(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;  // shared with the probes' thread
};

}  // namespace vortlin
