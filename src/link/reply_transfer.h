// One relayed request in flight in a forwarding loop: its local transfer and
// its reply frame, which grows while the answer arrives. libcurl's callbacks
// on the loop's thread reach the transfer's onBodyStart() and onBody()
// (target/local_transfer.h), which write the answer's headers and the
// Base64 of its body straight into the frame, so the body is never held as
// raw bytes and as text at once. Its request body and its reply frame hold
// their bytes of the body budget while they exist.
// Not thread-safe: the loop's thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "link/body_budget.h"
#include "link/frame_buffers.h"
#include "link/message.h"
#include "link/tunnel_observer.h"
#include "target/local_transfer.h"

namespace vortlin {

class ReplyTransfer final : public LocalTransfer {
 public:
  // The frame is built in a buffer from `buffers`; both it and `budget` must
  // outlive this.
  ReplyTransfer(std::string requestID, FrameBuffers& buffers, BodyBudget& budget);

  LocalRequest request;  // must outlive the transfer: libcurl sends its body in place

  // Takes over the reservation of the request's body (its text and decoded
  // bytes), which holds the decoded body's size from now on.
  void keepRequestBody(BodyBudget::Reservation body);
  // Once the transfer has ended its request body is no longer needed.
  void dropRequestBody();

  // What the activity record needs of the request, kept only when someone observes.
  void noteRequest(std::string method, std::string path, std::size_t bodyBytes);

  // The reply that refuses the request with `error`.
  void refuse(std::string error);
  // The reply for the transfer's outcome.
  void complete(Result<LocalResponse> outcome);

  // The whole frame, length field included; fails when it exceeds the frame limit.
  Result<std::string_view> frame();
  // The activity record, once the reply was written at `now`.
  RelayRecord takeRecord(std::chrono::steady_clock::time_point now);
  // The frame's buffer, for the next reply; the frame's bytes of the budget
  // go back with it.
  std::string takeBuffer();

 protected:
  // The headers are written into the frame here, so they are taken, not copied.
  bool onBodyStart(std::int64_t status, HeaderMap& headers, std::size_t announcedBytes) override;
  bool onBody(std::string_view piece) override;

 private:
  message head() const;
  // The frame may grow to `bytes` within the budget (false when it may not);
  // it then has room for them.
  bool room(std::size_t bytes);
  // The frame of a reply without a body being streamed: refusals, errors,
  // answers without a body.
  void encodeWhole(const message& reply);

  FrameBuffers& buffers_;
  BodyBudget& budget_;
  BodyBudget::Reservation requestBody_;
  BodyBudget::Reservation answer_;  // what frame_ may hold of the answer
  std::string frame_;
  base64::StreamEncoder encoder_;
  bool bodyOpen_ = false;
  bool overBudget_ = false;  // the answer was stopped: it would have passed the budget
  // The activity record; it holds the request's ID from the start, which the
  // reply names too (one copy fewer, and the object stays small enough for
  // the allocator's per-thread cache).
  RelayRecord record_;
  std::chrono::steady_clock::time_point startedSteady_;
};

}  // namespace vortlin
