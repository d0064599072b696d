// Reading one `message` from its JSON text, which may arrive in pieces. The
// reader's events fill the record directly and values the record has no
// field for are passed over without being stored, so what a frame costs in
// memory is the texts it carries, not a tree of everything it holds.
//
// Rules: exactly one JSON value; null gives an empty message and any value
// but an object is an error; keys match a field exactly, else without regard
// to case; unknown keys are ignored; members apply in document order; a null
// member leaves its field; a value of the wrong kind fails the whole message;
// invalid UTF-8 in texts becomes U+FFFD. A syntax error anywhere wins over a
// value of the wrong kind, as if the text had been read whole first.
// Field texts together never take more than the whole text (kMaxFrameSize of
// link/frame_format.h when its length is unknown): the one whose U+FFFD would
// pass that is emptied, later ones are not kept, and `TextsTooLarge` is set.
// Not thread-safe: one decoder per message.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "link/message.h"

namespace vortlin {

class MessageDecoder {
 public:
  // `totalBytes`: the length of the whole text when known (a frame's length),
  // so that a text arriving in many pieces is given its room once instead of
  // being copied as it grows. 0: unknown.
  explicit MessageDecoder(std::size_t totalBytes = 0);
  ~MessageDecoder();
  MessageDecoder(const MessageDecoder&) = delete;
  MessageDecoder& operator=(const MessageDecoder&) = delete;

  // The next piece of the text. The first piece holds at least 3 bytes unless
  // it is the whole text.
  void write(std::string_view piece);

  // The text has ended: the message, or the first error.
  Result<message> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vortlin
