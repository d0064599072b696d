// The forwarding of one connection run's relayed requests. Every request
// becomes a libcurl transfer on one multi handle driven by a single thread,
// and that thread writes each reply frame on the gateway connection as soon
// as its answer is complete; replies completed together leave in one write.
// Against a thread per request this saves the hand-over and wake-up of a
// thread per request, and 1,000 slow requests cost 1,000 transfers, not
// 1,000 threads. The requests run side by side; only the connections to the
// target are bounded, by a share of the process's descriptor limit, and
// requests beyond it wait for a connection. Connections to the target are
// reused among the requests of this loop only (at most 100 kept idle, for at
// most 90 s), as a run's HTTP client would.
//
// Two modes, chosen by the connection (serve() and serveUntilIdle() ask it):
//   reading    the connection has a readinessSocket() (the direct engine,
//              link/transport.h): the loop's thread reads and writes it
//              itself, in the same wait as the transfers' sockets, so a
//              connection run needs one thread and no request crosses from
//              one thread to another; an idle loop can give its thread back
//              (Idle), which is how 1,000 idle tunnels cost one parking
//              thread (link/parking.h), not 1,000.
//   hand-over  it has none (the Boost.Asio engine, whose bytes are read on
//              the connection's own I/O thread): the calling thread reads
//              frames and submit()s each request to the loop's thread, whose
//              writes wait for the connection.
//
// How a request and its answer travel, each step on the loop's thread
// unless it says otherwise:
//   1. The frame is read. Reading: TransferMulti::waitAndAct()
//      (target/transfer_multi.h) finds the gateway socket readable and
//      State::readGateway() feeds the bytes to a FrameReader, which hands
//      over each whole frame (takeFrames()). Hand-over: the calling thread
//      reads it with readFrame(), submit() puts it in the inbox under the
//      loop's mutex and wakes the wait; handOverLoop() takes the inbox.
//   2. State::process(): the body is reserved in the budget
//      (link/body_budget.h), the request built (link/forward.h) and its
//      ReplyTransfer (link/reply_transfer.h) prepared on a libcurl handle
//      and added to the multi handle. A request refused here (the budget, a
//      stop, an invalid request) has its error reply in `ready` at once.
//   3. The answer arrives inside waitAndAct(): libcurl calls LocalTransfer's
//      header and body callbacks (target/local_transfer.h), which call the
//      virtual onBodyStart() and onBody() that ReplyTransfer overrides to
//      write the headers and the Base64 of the body into the reply frame.
//   4. libcurl reports the transfer done (TransferMulti::nextEnded()):
//      State::collectFinished() completes the frame, or makes the error
//      reply, and puts it in `ready`.
//   5. The reply is written. Reading: queueReplies() puts it behind the
//      replies the socket has not taken yet (`queued`), and sendQueued()
//      writes what the socket takes without waiting; the rest waits for
//      the socket to become writable, in the wait of step 1, while reading
//      and the transfers go on. Hand-over: writeReplies() writes every
//      ready frame in one write that waits for the connection.
//   6. State::retire(): the frame's buffer is kept for the next reply and
//      the observer hears of the request (RelayRecord, link/tunnel_observer.h).
// Files: forwarding_loop.cc (the choice of mode), forwarding_state.h/.cc
// (the state; steps 2, 4 and 6, and the stop), forwarding_reading.cc and
// forwarding_hand_over.cc (the modes: steps 1 and 5), reply_transfer.h/.cc
// (step 3).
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
//
// When the connection ends with requests in flight, the run returns at once
// and the loop goes on in the hand-over loop, with nothing more to come, on
// a thread of its own until each is answered or reaches its time limit.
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
#include "sys/socket_handle.h"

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
  struct State;  // the loop's, shared with its thread (link/forwarding_state.h)

 public:
  // Forwards the requests of `tc`'s connection on the calling thread, for
  // the whole life of the connection, in the mode the connection calls for
  // (see above); the frames its reader holds on are read first, and frames
  // other than "request" are passed over. Returns, at once, when the
  // connection ends, with the error that ended it as readFrame words it
  // (the connection closed after a stop on `stop` reads as closed). Replies
  // are written on `tc`, requests built against `target`, each transfer
  // gets `timeout` in all, and request and answer bodies are held within
  // `budget`. Every request is reported to `observer` (when not null) once
  // its reply was written, from the loop's thread.
  // Reading mode: neither a frame that has partly arrived nor a reply the
  // gateway does not take yet holds the loop (a gateway that writes before
  // it reads is never deadlocked); an idle loop waits for its connection on
  // the calling thread.
  // REQUIRES: nobody else reads or writes `tc`.
  static Error serve(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                     std::chrono::milliseconds timeout, std::shared_ptr<TunnelObserver> observer = nullptr,
                     std::stop_token stop = {}, BodyBudget& budget = BodyBudget::process());

  // A reading loop that serveUntilIdle() handed back: its connection has been
  // idle for 2 s, with no request in flight, no reply waiting and no output
  // held, and its kept buffers are let go. The loop's state waits in this
  // object, without a thread, until its owner finds socket() readable and
  // resumes it on a thread of its choice.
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

  // serve(), except that an idle reading loop gives the thread back (see
  // Idle) instead of waiting on it; the thread that resumes it drives the
  // loop from then on. A stop while it is handed back closes the connection
  // at once (its owner then finds the socket readable and resumes it, and it
  // ends). A hand-over loop is never idle: it is served to the end.
  static Served serveUntilIdle(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                               std::chrono::milliseconds timeout, std::shared_ptr<TunnelObserver> observer = nullptr,
                               std::stop_token stop = {}, BodyBudget& budget = BodyBudget::process());

  // The hand-over mode's parts, for a caller that reads the connection
  // itself: starts the loop's thread, with serve()'s arguments. After a stop
  // on `stop` the loop closes `tc`'s connection itself (see above), which
  // ends the reading thread's reads.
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
  // The state and its multi handle, or why there are none.
  static Result<std::shared_ptr<State>> openState(std::shared_ptr<tunnelConn> tc,
                                                  std::shared_ptr<const LocalTarget> target,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<TunnelObserver> observer, std::stop_token stop,
                                                  BodyBudget& budget);
  // The reading mode on the calling thread, until the connection ends or is idle.
  static Served serveReading(std::shared_ptr<State> state);
  // The hand-over mode: its loop's thread started, and the calling thread
  // reading and submitting until the connection ends.
  static Result<std::unique_ptr<ForwardingLoop>> startHandOver(std::shared_ptr<State> state);
  static Error serveHandingOver(std::shared_ptr<State> state);
  explicit ForwardingLoop(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;  // shared with the loop's thread
};

}  // namespace vortlin
