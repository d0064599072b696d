#include "link/reply_transfer.h"

#include <algorithm>
#include <utility>

#include "link/frame.h"

namespace vortlin {

ReplyTransfer::ReplyTransfer(std::string requestID, FrameBuffers& buffers, BodyBudget& budget)
    : buffers_(buffers), budget_(budget), requestBody_(budget), answer_(budget) {
  record_.requestID = std::move(requestID);
}

void ReplyTransfer::keepRequestBody(BodyBudget::Reservation body) {
  requestBody_ = std::move(body);
  (void)requestBody_.resize(request.body.size());  // never more than the text and the body took
}

void ReplyTransfer::dropRequestBody() {
  std::string().swap(request.body);
  requestBody_.release();
}

void ReplyTransfer::noteRequest(std::string method, std::string path, std::size_t bodyBytes) {
  record_.started = std::chrono::system_clock::now();
  startedSteady_ = std::chrono::steady_clock::now();
  record_.method = std::move(method);
  record_.path = std::move(path);
  record_.requestBytes = bodyBytes;
}

void ReplyTransfer::refuse(std::string error) {
  message reply = head();
  reply.Error = std::move(error);
  record_.error = reply.Error;
  encodeWhole(reply);
}

void ReplyTransfer::complete(Result<LocalResponse> outcome) {
  record_.responseBytes = bodyBytes();
  record_.responseTooLarge = bodyCapReached();
  // An answer over the cap is refused for that, whatever the budget said.
  if (overBudget_ && !bodyCapReached()) return refuse(budget_.refuse());
  message reply = head();
  if (!outcome) {
    reply.Error = outcome.error().message();
    record_.error = reply.Error;
    encodeWhole(reply);
    return;
  }
  reply.StatusCode = outcome->status;
  record_.status = static_cast<int>(outcome->status);
  if (!bodyOpen_) {
    reply.Headers = std::move(outcome->headers);
    encodeWhole(reply);
    return;
  }
  encoder_.finish(frame_);
  appendMessageJSONAfterBody(frame_, reply);
}

Result<std::string_view> ReplyTransfer::frame() {
  if (auto r = endFrame(frame_); !r) {
    // The gateway hears nothing: the activity shows why.
    record_.status = 0;
    record_.error = "reply not sent: " + r.error().message();
    return fail(std::move(r.error()));
  }
  return std::string_view(frame_);
}

RelayRecord ReplyTransfer::takeRecord(std::chrono::steady_clock::time_point now) {
  record_.duration = now - startedSteady_;
  return std::move(record_);
}

std::string ReplyTransfer::takeBuffer() {
  answer_.release();
  return std::move(frame_);
}

bool ReplyTransfer::onBodyStart(std::int64_t, HeaderMap& headers, std::size_t announcedBytes) {
  std::size_t headerBytes = 0;
  for (const auto& [name, values] : headers) {
    headerBytes += name.size() + 8;
    for (const auto& v : values) headerBytes += v.size() + 4;
  }
  // One allocation for the whole frame when the size is announced: escapes
  // can grow the small parts, never the Base64.
  const std::size_t need =
      kFrameLengthBytes + 128 + record_.requestID.size() * 2 + headerBytes * 2 + base64::encodedLength(announcedBytes);
  if (!answer_.resize(need)) {
    overBudget_ = true;
    return false;
  }
  message reply = head();
  reply.Headers = std::move(headers);
  if (frame_.capacity() < need) frame_ = buffers_.take(need);
  beginFrame(frame_);
  frame_.reserve(need);
  appendMessageJSONUpToBody(frame_, reply);
  bodyOpen_ = true;
  return true;
}

bool ReplyTransfer::onBody(std::string_view piece) {
  // The members after the body are a few bytes; room for them now spares a
  // copy of the whole frame when they are written.
  constexpr std::size_t kAfterBody = 64;
  if (!room(frame_.size() + base64::encodedLength(piece.size() + 2) + kAfterBody)) {
    overBudget_ = true;
    return false;
  }
  encoder_.append(frame_, piece);
  return true;
}

message ReplyTransfer::head() const {
  message reply;
  reply.Type = "response";
  reply.RequestID = record_.requestID;
  return reply;
}

// An answer of unannounced size takes room by doubling, as the string would
// grow, so the budget is asked a few times, not for every piece.
bool ReplyTransfer::room(std::size_t bytes) {
  if (bytes <= answer_.bytes()) return true;
  const std::size_t doubled = std::min(2 * answer_.bytes(), kFrameLengthBytes + kMaxFrameSize);
  if (!answer_.resize(std::max(bytes, doubled)) && !answer_.resize(bytes)) return false;
  if (frame_.capacity() < answer_.bytes()) frame_.reserve(answer_.bytes());
  return true;
}

void ReplyTransfer::encodeWhole(const message& reply) {
  bodyOpen_ = false;
  // Refusals, errors and answers without a body are small: a body read in
  // part (an error, the budget) gives its room back first.
  constexpr std::size_t kSmallReply = 512;
  if (frame_.capacity() > FrameBuffers::kSmallCapacity) buffers_.give(std::exchange(frame_, std::string()));
  answer_.release();
  if (frame_.capacity() < kSmallReply) frame_ = buffers_.take(kSmallReply);
  beginFrame(frame_);
  appendMessageJSON(frame_, reply);
}

}  // namespace vortlin
