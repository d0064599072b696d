#include "link/frame.h"

#include <algorithm>
#include <cstdint>

#include "base/base64.h"
#include "json/writer.h"
#include "link/frame_reader.h"
#include "link/message_decoder.h"

namespace vortlin {
namespace {

// Bytes of a frame body read and decoded at a time.
constexpr std::size_t kReadPiece = 64 * 1024;

// Base64 needs no escaping: the text is written in place between the quotes.
void appendMessageJSONBodyOpening(std::string& out) { out.append(",\"body\":\""); }

// Every key before "body". "type" is always written, so whatever follows
// starts with a comma.
void appendFieldsBeforeBody(json::Writer& w, const message& m) {
  w.beginObject();
  w.key("type");
  w.string(m.Type);
  const auto text = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.key(key);
    w.string(value);
  };
  text("request_id", m.RequestID);
  text("agent_id", m.AgentID);
  text("subdomain", m.Subdomain);
  text("token", m.Token);
  text("method", m.Method);
  text("path", m.Path);
  if (!m.Headers.empty()) {
    w.key("headers");
    w.beginObject();
    for (const auto& [name, values] : m.Headers) {
      w.key(name);
      w.beginArray();
      for (const std::string& value : values) w.string(value);
      w.endArray();
    }
    w.endObject();
  }
}

// Every key after "body", and the end of the object.
void appendFieldsAfterBody(std::string& out, const message& m) {
  if (m.StatusCode != 0) {
    out.append(",\"status_code\":");
    out.append(std::to_string(m.StatusCode));
  }
  if (!m.Error.empty()) {
    out.append(",\"error\":");
    json::appendQuoted(out, m.Error);
  }
  out.push_back('}');
}

}  // namespace

void appendMessageJSON(std::string& out, const message& m) {
  json::Writer w(out);
  appendFieldsBeforeBody(w, m);
  if (!m.Body.empty()) {
    w.key("body");
    w.string(m.Body);
  }
  appendFieldsAfterBody(out, m);
}

void appendMessageJSONUpToBody(std::string& out, const message& m) {
  json::Writer w(out);
  appendFieldsBeforeBody(w, m);
  appendMessageJSONBodyOpening(out);
}

void appendMessageJSONAfterBody(std::string& out, const message& m) {
  out.push_back('"');
  appendFieldsAfterBody(out, m);
}

Result<message> decodeMessage(std::string_view body) {
  MessageDecoder decoder(body.size());
  decoder.write(body);
  return decoder.finish();
}

Result<> writeEncodedFrame(ByteSink& out, std::string_view body) {
  if (body.size() > kMaxFrameSize) return fail("frame too large");
  char length[kFrameLengthBytes];
  writeFrameLength(length, static_cast<std::uint32_t>(body.size()));
  return out.writeGathered(std::string_view(length, kFrameLengthBytes), body);
}

void beginFrame(std::string& out) {
  out.clear();
  out.append(kFrameLengthBytes, '\0');
}

Result<> endFrame(std::string& out) {
  const std::size_t n = out.size() - kFrameLengthBytes;
  if (n == 0 || n > kMaxFrameSize) return fail("frame too large");
  writeFrameLength(out.data(), static_cast<std::uint32_t>(n));
  return {};
}

Result<> writeFrame(ByteSink& out, const message& m) { return writeEncodedFrame(out, encodeMessage(m)); }

Result<message> readFrame(BufferedReader& reader) {
  // Exactly the frame's bytes are read: what follows stays in the reader.
  FrameReader frame;
  std::string piece;
  while (!frame.ready()) {
    const std::size_t want = std::min(frame.wanted(), kReadPiece);
    if (piece.size() < want) piece.resize(want);
    auto got = reader.readUpTo(piece.data(), want);
    if (!got) return fail(std::move(got.error()));
    frame.feed(std::string_view(piece.data(), *got));
    // Fewer bytes than asked for: the stream has ended.
    if (*got < want) return std::unexpected(frame.endOfStream());
  }
  return frame.take();
}

}  // namespace vortlin
