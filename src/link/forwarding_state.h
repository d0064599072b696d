// The state of one forwarding loop, shared by its two modes (the map in
// link/forwarding_loop.h says how a request travels through it). The parts
// both modes use are in forwarding_state.cc, the reading mode's in
// forwarding_reading.cc, the hand-over mode's in forwarding_hand_over.cc.
// Owned by the loop's thread, except where a member says otherwise. For
// those files only.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/body_budget.h"
#include "link/forwarding_loop.h"
#include "link/frame_buffers.h"
#include "link/frame_reader.h"
#include "link/message.h"
#include "link/reply_transfer.h"
#include "link/tunnel_conn.h"
#include "link/tunnel_observer.h"
#include "target/local_target.h"
#include "target/local_transfer.h"
#include "target/transfer_multi.h"

namespace vortlin {

inline constexpr const char* kCannotStartForwarding = "cannot start the forwarding of requests: ";
// The longest wait without any event; libcurl's own timers wake it earlier.
inline constexpr std::chrono::milliseconds kIdleWait{10'000};
// Kept frame buffers are let go once the loop has had nothing to do this
// long; the reading mode hands an idle loop back then too.
inline constexpr std::chrono::milliseconds kIdleRelease{2'000};

// The reservation of a request's body from the moment its frame is whole:
// its Base64 text and the bytes it decodes to, which exist together while it
// is decoded. Nothing when the budget has no room: the text goes at once.
std::optional<BodyBudget::Reservation> reserveRequestBody(BodyBudget& budget, message& m);

struct ForwardingLoop::State {
  State(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target, std::chrono::milliseconds timeout,
        std::unique_ptr<TransferMulti> multi, std::shared_ptr<TunnelObserver> observer, BodyBudget& budget);
  ~State();

  // Both modes (forwarding_state.cc).

  // The forwarding of one relayed request whose body holds `body` of the
  // budget (nothing: it had no room): its transfer starts now (or its refusal
  // is queued in `ready`) and its reply is written when the transfer is done.
  void process(message& m, std::optional<BodyBudget::Reservation> body);
  // The transfers libcurl reports ended, their replies completed into `ready`.
  void collectFinished();
  // A reply is done with once its frame was taken (or was lost): its buffer
  // serves the next, and the observer hears of it.
  void retire(ReplyTransfer& reply, std::chrono::steady_clock::time_point written);
  // Keeps `h` for a later request. REQUIRES: `h` was reset, or its transfer finished.
  void recycle(CURL* h);
  // Whether buffers (or spare handles) are kept that an idle loop lets go,
  // and letting them go.
  bool holdsBuffers() const noexcept { return !frameBuffers.empty() || readBuffer != nullptr || !spare.empty(); }
  void releaseBuffers();

  // The stop of the connection's generation, on the stopping thread: no
  // request is forwarded from now on; a loop handed back idle closes the
  // connection at once, any other is woken, and the window's end closes it
  // (endWindow()) unless the loop was done before.
  void stopForwarding() noexcept;
  void endWindow() noexcept;
  // On the loop's thread, after a stop: the reading loop closes the
  // connection and ends once the answers of the requests in flight are
  // written, or the window is over; the hand-over loop closes it for its
  // reading thread.
  bool answersWritten() const noexcept { return inFlight == 0 && queued.empty() && ready.empty(); }

  // The reading mode (forwarding_reading.cc).

  // The loop: the gateway connection read on this thread until it ends (the
  // error) or is idle (nothing: the loop is handed back, see Idle).
  std::optional<Error> readingLoop();
  // Reads what the gateway connection holds, up to a turn's worth
  // (moreToRead: some may be left); an error or end of stream ends it.
  std::optional<Error> readGateway();
  // Every frame that `bytes` completes is taken: requests are started at once.
  std::optional<Error> takeFrames(std::string_view bytes);
  // The ready replies queued behind those the connection has not taken yet,
  // and as much of the queue sent as it takes without waiting.
  void queueReplies();
  void sendQueued();
  // The connection closed here, and the error its read then gives.
  Error closeConnection();
  // Whether the loop may be handed back idle (no stop yet); it then counts as parked.
  bool park();

  // The hand-over mode (forwarding_hand_over.cc).

  // The loop: requests from the inbox, until finish() and every request in
  // flight answered. Also what a reading loop's transfers finish on once
  // its connection has ended.
  void handOverLoop();
  // The ready replies written, waiting until the connection took them.
  void writeReplies();

  const std::shared_ptr<tunnelConn> tc;
  const std::shared_ptr<const LocalTarget> target;
  const std::chrono::milliseconds timeout;
  const std::unique_ptr<TransferMulti> multi;      // the loop's; wake() from any thread
  const std::shared_ptr<TunnelObserver> observer;  // may be null
  BodyBudget& budget;

  // A request handed over by submit(), with what its body holds of the budget.
  struct Submitted {
    message request;
    std::optional<BodyBudget::Reservation> body;
  };
  std::mutex mu;
  std::vector<Submitted> inbox;         // guarded by mu
  bool finishing = false;               // guarded by mu: no more requests come
  bool parked = false;                  // guarded by mu: serveUntilIdle() handed the loop back idle
  std::atomic<bool> stopped{false};     // the generation's stop came: no request is forwarded
  std::atomic<bool> windowOver{false};  // and the answer window has passed: the connection is closed
  std::weak_ptr<State> self;            // for the window's timer

  // Owned by the loop's thread.
  std::vector<CURL*> spare;
  std::vector<std::unique_ptr<ReplyTransfer>> ready;  // replies to write
  std::vector<std::string_view> readyFrames;          // their frames, for one write
  FrameBuffers frameBuffers;
  OriginCache origins;  // the target's origin, parsed once
  std::size_t inFlight = 0;
  // The reading mode only.
  FrameReader frames;
  std::unique_ptr<char[]> readBuffer;  // a piece's worth while busy
  bool moreToRead = false;
  bool readAny = false;  // since the loop last looked
  // Replies the connection has not wholly taken yet, in order, with their
  // frames; of the first, `queuedTaken` bytes are taken. While the socket
  // takes no more, the loop waits for it to become writable and reads on.
  struct Queued {
    std::unique_ptr<ReplyTransfer> reply;
    std::string_view frame;
  };
  std::deque<Queued> queued;
  std::size_t queuedTaken = 0;
  bool sendBlocked = false;  // the last send found the socket full
  bool sendFailed = false;   // the connection is gone: replies are dropped

  struct OnStop {
    State* state;
    void operator()() const noexcept { state->stopForwarding(); }
  };
  // Last: it goes first, waiting for a stop being handled on another thread.
  std::optional<std::stop_callback<OnStop>> onStop;
};

}  // namespace vortlin
