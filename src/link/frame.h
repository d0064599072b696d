// The codec of the gateway wire format (link/frame_format.h): a `message` to
// and from a frame's JSON, and whole frames to and from a stream. It does no
// I/O of its own beyond the stream it is given and keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/frame_format.h"
#include "link/message.h"
#include "link/stream.h"

namespace vortlin {

// Appends the compact JSON of `m`: keys in field order, every key but "type"
// left out when empty, header names in byte order, HTML-safe escapes.
void appendMessageJSON(std::string& out, const message& m);

// The same JSON in two parts around a Base64 body that the caller appends in
// pieces between them (see base64::StreamEncoder): the first part ends with
// the body's opening quote, the second starts with its closing quote. The
// body must not be empty (an empty body has no key at all).
void appendMessageJSONUpToBody(std::string& out, const message& m);
void appendMessageJSONAfterBody(std::string& out, const message& m);

inline std::string encodeMessage(const message& m) {
  std::string out;
  appendMessageJSON(out, m);
  return out;
}

// Decodes one frame body: exactly one JSON value; null gives an empty
// message; keys match exactly, else without regard to case; unknown keys are
// ignored; a value of the wrong kind fails the whole message.
Result<message> decodeMessage(std::string_view json);

// Writes an already encoded frame body: "frame too large" (nothing written)
// when it exceeds kMaxFrameSize, else the length field and the body as two
// writes; the first failing write's error is returned.
Result<> writeEncodedFrame(ByteSink& out, std::string_view body);

// A whole frame assembled in one buffer, so that it can leave in one piece:
// beginFrame clears `out` and reserves the length field, the caller appends
// the JSON, and endFrame fills the length field in. endFrame fails with
// "frame too large" (and leaves `out` as it is) when the JSON exceeds
// kMaxFrameSize, or is empty.
void beginFrame(std::string& out);
Result<> endFrame(std::string& out);

// Encodes `m` and writes it as one frame.
Result<> writeFrame(ByteSink& out, const message& m);

// Reads one frame: "EOF" when the stream ends before its first byte or right
// after a complete length field, "unexpected EOF" inside the length field or
// the body, "invalid frame size: N" for a length of 0 or above the limit
// (nothing more is read; the stream is out of step), else the source's error
// or the JSON decoder's error.
Result<message> readFrame(BufferedReader& reader);

}  // namespace vortlin
