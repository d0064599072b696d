/*
 * Bytes pass through two stages: feed() fills the length field, startBody() checks it and creates
 * the decoder, and writeBody() streams the body into that decoder until size_ bytes have gone by.
 * A result, message or error, then stops intake until take() resets the state.
 */
#include "link/frame_reader.h"

#include <algorithm>
#include <cstdint>

#include "link/frame_format.h"

namespace vortlin {
namespace {

// The decoder wants at least this much in its first piece (or the whole text).
constexpr std::size_t kFirstPiece = 3;

}  // namespace

FrameReader::FrameReader() = default;
FrameReader::~FrameReader() = default;

std::size_t FrameReader::wanted() const noexcept {
  if (ready()) return 0;
  if (headerBytes_ < kFrameLengthBytes) return kFrameLengthBytes - headerBytes_;
  return size_ - bodyBytes_;
}

std::size_t FrameReader::feed(std::string_view data) {
  if (ready()) return 0;
  std::size_t taken = 0;
  if (headerBytes_ < kFrameLengthBytes) {
    taken = std::min(kFrameLengthBytes - headerBytes_, data.size());
    std::copy_n(data.data(), taken, header_ + headerBytes_);
    headerBytes_ += taken;
    if (headerBytes_ < kFrameLengthBytes) return taken;
    startBody();
    if (ready()) return taken;
  }
  // Clamped to the current frame, so bytes of the next one stay with the caller, to be fed again
  // after take().
  const std::string_view piece = data.substr(taken, std::min(data.size() - taken, size_ - bodyBytes_));
  writeBody(piece);
  return taken + piece.size();
}

void FrameReader::startBody() {
  const std::uint32_t n = readFrameLength(header_);
  if (n == 0 || n > kMaxFrameSize) {
    result_.emplace(fail("invalid frame size: " + std::to_string(n)));
    return;
  }
  size_ = n;
  bodyBytes_ = 0;
  decoder_ = std::make_unique<MessageDecoder>(n);
}

void FrameReader::writeBody(std::string_view piece) {
  bodyBytes_ += piece.size();
  // A body shorter than three bytes lowers the threshold to its own length; otherwise it would be
  // held forever.
  const std::size_t firstPiece = std::min(kFirstPiece, size_);
  // Rarely the body starts with fewer bytes than the decoder's first piece
  // needs: they wait here for the next ones.
  if (!start_.empty() || bodyBytes_ - piece.size() == 0) {
    if (start_.size() + piece.size() < firstPiece) {
      start_.append(piece);
      return;
    }
    if (!start_.empty()) {
      // With 2 bytes held and 5 arriving for a 10-byte body, more is 1: the decoder gets 3 bytes,
      // then the remaining 4.
      const std::size_t more = firstPiece - std::min(firstPiece, start_.size());
      start_.append(piece.substr(0, more));
      piece.remove_prefix(more);
      decoder_->write(start_);
      start_.clear();
    }
  }
  if (!piece.empty()) decoder_->write(piece);
  if (bodyBytes_ == size_) result_.emplace(decoder_->finish());
}

// start_ needs no reset, since writeBody() has emptied it by the time a body ends.
Result<message> FrameReader::take() {
  Result<message> out = std::move(*result_);
  result_.reset();
  headerBytes_ = 0;
  size_ = 0;
  bodyBytes_ = 0;
  decoder_.reset();
  return out;
}

Error FrameReader::endOfStream() const {
  if (headerBytes_ == 0) return Error("EOF");
  if (headerBytes_ < kFrameLengthBytes || bodyBytes_ > 0) return Error("unexpected EOF");
  return Error("EOF");
}

}  // namespace vortlin
