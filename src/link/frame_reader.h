// Frames of the gateway wire format (link/frame_format.h) assembled from
// bytes that arrive in pieces of any size, for a reader that never waits for
// the rest of a frame: it hands over what the socket had and comes back when
// there is more. The body is decoded while it arrives, as readFrame does, so
// a frame costs the texts its message keeps, not its whole body as well.
// Not thread-safe: one reader per stream.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/frame_format.h"
#include "link/message.h"
#include "link/message_decoder.h"

namespace vortlin {

class FrameReader {
 public:
  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Takes bytes from the front of `data` up to the end of the current frame
  // and returns how many it took: all of `data` unless the frame ended
  // inside it. Once a frame has ended (ready()), takes nothing until take().
  std::size_t feed(std::string_view data);

  // How many bytes the current frame still needs before its length field,
  // then its body, is whole. 0 once ready().
  std::size_t wanted() const noexcept;

  // A frame has ended: take() gives its message or its error.
  bool ready() const noexcept { return result_.has_value(); }

  // The ended frame's message; or "invalid frame size: N" for a length of 0
  // or above the limit (as soon as the length field is whole: the stream is
  // out of step and nothing more of it may be read), or the JSON decoder's
  // error. Starts the next frame. REQUIRES: ready().
  Result<message> take();

  // What a stream ending here means: "EOF" between frames or right after a
  // complete length field, else "unexpected EOF".
  Error endOfStream() const;

 private:
  void startBody();
  void writeBody(std::string_view piece);

  char header_[kFrameLengthBytes] = {};
  std::size_t headerBytes_ = 0;  // of the length field
  std::size_t size_ = 0;         // the body's length, once the length field is whole
  std::size_t bodyBytes_ = 0;    // of the body taken
  std::string start_;            // the body's first bytes, held until the decoder may have them
  std::unique_ptr<MessageDecoder> decoder_;
  std::optional<Result<message>> result_;
};

}  // namespace vortlin
