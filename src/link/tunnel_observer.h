// What one tunnel's connection runs report about their traffic, for the
// operator's view (request activity, metrics, failure log lines). The link
// layer only reports; the agent runtime decides what to keep. Implementations
// are called from the connection run's thread and the forwarding loop's
// thread at once, so they must be thread-safe, must be quick (they sit on the
// relay path: at most one short critical section per call) and must not throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vortlin {

// One relayed request once its reply was handed to the gateway connection (or
// lost because it exceeded the frame limit).
struct RelayRecord {
  std::chrono::system_clock::time_point started;  // when the request was taken from its frame
  std::chrono::nanoseconds duration{0};           // until its reply was written
  std::string requestID;
  std::string method;             // as relayed; empty means GET
  std::string path;               // the relayed path with its query, uncut
  int status = 0;                 // the target's status code; 0 when the reply carries an error
  std::string error;              // the error reply's text; empty when a status was relayed
  std::size_t requestBytes = 0;   // decoded request body
  std::size_t responseBytes = 0;  // answer body bytes read from the target
  bool responseTooLarge = false;  // the answer exceeded the response body cap
};

class TunnelObserver {
 public:
  virtual ~TunnelObserver() = default;
  // A connection run starts dialling the gateway.
  virtual void dialing() noexcept = 0;
  // A gateway connection is open (dialled) / closed again.
  virtual void connectionOpened() noexcept = 0;
  virtual void connectionClosed() noexcept = 0;
  // The gateway answered the registration with something else than "registered".
  virtual void registrationRefused() noexcept = 0;
  virtual void relayed(RelayRecord&& record) noexcept = 0;
};

}  // namespace vortlin
