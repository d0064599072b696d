// The forwarding of one connection run's relayed requests. Every request
// becomes a libcurl transfer on one multi handle driven by a single thread,
// and that thread writes each reply frame on the gateway connection as soon
// as its answer is complete; replies completed together leave in one write.
// Against a thread per request this saves the hand-over and wake-up of a
// thread per request, and 1,000 slow requests cost 1,000 transfers, not
// 1,000 threads. The requests run side by side; only the connections to the
// target are bounded, by a share of the process's descriptor limit, and
// requests beyond it wait for a connection.
//
// An answer's body is encoded to Base64 straight into its reply frame while
// it arrives, so it is never held as raw bytes and as text at once, and the
// encoding overlaps the transfer.
//
// Connections to the target are reused among the requests of this loop only
// (at most 100 kept idle, for at most 90 s), as a run's HTTP client would.
//
// Where the gateway connection can be read and written without waiting (its
// Conn has a readinessSocket(): sockets used directly), serve() does both on
// the loop's thread itself, in the same wait as the transfers' sockets: a
// connection run then needs one thread, and no request crosses from a
// reading thread to the loop. Elsewhere a reading thread hands requests over
// with submit(), and the loop's writes wait for the connection.
//
// Bodies are held within a budget shared by every loop (link/body_budget.h):
// a request whose body, or an answer whose body, would pass it is answered
// with the budget's error at once.
//
// A stop of the connection's generation (a restart, or the agent's stop) does
// not close the connection at once, which would lose the answers of the
// requests being forwarded: the loop forwards no request from then on (each
// that still arrives is answered with kConnectionClosing), goes on writing
// the answers of those in flight, and closes the connection once they are all
// written, or when kAnswerWindow has passed since the stop, whichever comes
// first. What is still in flight then ends as after any lost connection. An
// idle loop handed back by serveUntilIdle() closes it at once.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "link/body_budget.h"
#include "link/forward.h"
#include "link/message.h"
#include "link/tunnel_conn.h"
#include "link/tunnel_observer.h"
#include "sys/socket_io.h"

namespace vortlin {

// How long a stopped connection goes on writing answers. Shorter than the
// 300 ms pause of a restart (runtime/supervisor.h), so that the gateway has
// seen the connection close before the next generation registers the tunnel
// again.
inline constexpr std::chrono::milliseconds kAnswerWindow{250};
// The error reply to a request that arrives on a stopped connection.
inline constexpr std::string_view kConnectionClosing =
    "tunnel connection closing: the request was not sent to the local target";

class ForwardingLoop {
  struct State;  // the loop's, shared with its thread

 public:
  // Runs the loop on the calling thread and reads `tc`'s connection there,
  // from the bytes its reader holds on: each "request" frame is forwarded as
  // soon as it is whole (other frames are passed over). Returns, at once,
  // when the connection ends, with the error that ended it as readFrame
  // words it (the connection closed after a stop on `stop`, see above, reads
  // as closed); the requests still in flight go on then on a thread of their
  // own until each is answered or reaches its time limit. Replies, limits,
  // the budget and observer calls as start().
  // Neither a frame that has partly arrived nor a reply the gateway does not
  // take yet holds the loop: replies wait in order, in memory, until the
  // connection takes them, while reading and the transfers go on (a gateway
  // that writes before it reads is never deadlocked).
  // REQUIRES: tc->conn().readinessSocket(); nobody else reads or writes `tc`.
  static Error serve(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                     std::chrono::milliseconds timeout, std::shared_ptr<TunnelObserver> observer = nullptr,
                     std::stop_token stop = {}, BodyBudget& budget = BodyBudget::process());

  // A loop that serveUntilIdle() handed back: its connection has been idle
  // for 2 s, with no request in flight, no reply waiting and no output held,
  // and its kept buffers are let go. The loop's state waits in this object,
  // without a thread, until its owner finds socket() readable and resumes it
  // on a thread of its choice.
  class Idle {
   public:
    // The gateway connection's socket, to be waited on for reading.
    sys::SocketHandle socket() const noexcept;
    // serveUntilIdle() again, on the calling thread, from where the loop
    // stopped: the loop reads what has come and goes on.
    std::variant<Error, Idle> resume();

   private:
    friend class ForwardingLoop;
    explicit Idle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  using Served = std::variant<Error, Idle>;

  // serve(), except that an idle loop gives the thread back (see Idle)
  // instead of waiting on it. The thread that resumes it drives the loop
  // from then on. A stop while it is handed back closes the connection at
  // once (its owner then finds the socket readable and resumes it, and it
  // ends). Same REQUIRES as serve().
  static Served serveUntilIdle(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                               std::chrono::milliseconds timeout,
                               std::shared_ptr<TunnelObserver> observer = nullptr, std::stop_token stop = {},
                               BodyBudget& budget = BodyBudget::process());

  // Starts the loop's thread. Replies are written on `tc`, requests are
  // built against `target`, and each transfer gets `timeout` in all. Every
  // request is reported to `observer` (when not null) once its reply was
  // written, from the loop's thread. Request and answer bodies are held
  // within `budget`. After a stop on `stop` the loop closes `tc`'s
  // connection itself (see above), which ends the reading thread's reads.
  static Result<std::unique_ptr<ForwardingLoop>> start(std::shared_ptr<tunnelConn> tc,
                                                       std::shared_ptr<const LocalTarget> target,
                                                       std::chrono::milliseconds timeout,
                                                       std::shared_ptr<TunnelObserver> observer = nullptr,
                                                       std::stop_token stop = {},
                                                       BodyBudget& budget = BodyBudget::process());
  // finish(); does not wait for the transfers in flight.
  ~ForwardingLoop();
  ForwardingLoop(const ForwardingLoop&) = delete;
  ForwardingLoop& operator=(const ForwardingLoop&) = delete;

  // Hands one "request" message to the loop, which answers it with exactly
  // one "response" frame (unless the connection is gone or the frame would
  // exceed the frame limit). Its body counts against the budget from here
  // on. Never waits for I/O. Thread-safe.
  void submit(message request);

  // No more requests come. Requests in flight are not cancelled: the thread
  // ends once each has been answered or has reached its time limit; replies
  // on a closed connection are dropped. Thread-safe; idempotent.
  void finish();

 private:
  // Runs `state`'s loop on the calling thread until its connection ends or,
  // when `mayPark`, it is idle.
  static Served serveOn(std::shared_ptr<State> state, bool mayPark);
  // The state and its multi handle, or why there are none.
  static Result<std::shared_ptr<State>> openState(std::shared_ptr<tunnelConn> tc,
                                                  std::shared_ptr<const LocalTarget> target,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<TunnelObserver> observer, std::stop_token stop,
                                                  BodyBudget& budget);
  explicit ForwardingLoop(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;  // shared with the loop's thread
};

}  // namespace vortlin
