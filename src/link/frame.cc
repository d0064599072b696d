#include "link/frame.h"

#include <array>
#include <cstdint>

#include "base/base64.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vortlin {
namespace {

constexpr std::array<std::string_view, 11> kKeys = {
    "type", "request_id", "agent_id", "subdomain", "token", "method",
    "path", "headers",    "body",     "status_code", "error"};

Result<> decodeHeaders(const json::Value& v, HeaderMap& out) {
  if (v.isNull()) return {};
  if (v.kind != json::Kind::Object) return fail(json::wrongKind(v, "headers", "map[string][]string"));
  for (const json::Member& member : v.members) {
    std::vector<std::string> values;
    if (member.value.isNull()) {
      out[member.key] = std::move(values);
      continue;
    }
    if (member.value.kind != json::Kind::Array) {
      return fail(json::wrongKind(member.value, "headers", "[]string"));
    }
    values.reserve(member.value.items.size());
    for (const json::Value& item : member.value.items) {
      std::string text;
      if (auto r = json::decodeText(item, "headers", text); !r) return fail(std::move(r.error()));
      values.push_back(std::move(text));
    }
    out[member.key] = std::move(values);
  }
  return {};
}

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
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Value& v = *parsed;
  message m;
  if (v.isNull()) return m;
  if (v.kind != json::Kind::Object) return fail("json: cannot unmarshal " + std::string(json::kindName(v.kind)) + " into a message");
  auto r = json::forEachField(v, kKeys, [&m](std::size_t index, const json::Value& field) -> Result<> {
    switch (index) {
      case 0: return json::decodeText(field, "type", m.Type);
      case 1: return json::decodeText(field, "request_id", m.RequestID);
      case 2: return json::decodeText(field, "agent_id", m.AgentID);
      case 3: return json::decodeText(field, "subdomain", m.Subdomain);
      case 4: return json::decodeText(field, "token", m.Token);
      case 5: return json::decodeText(field, "method", m.Method);
      case 6: return json::decodeText(field, "path", m.Path);
      case 7: return decodeHeaders(field, m.Headers);
      case 8: return json::decodeText(field, "body", m.Body);
      case 9: return json::decodeInt64(field, "status_code", m.StatusCode);
      case 10: return json::decodeText(field, "error", m.Error);
    }
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return m;
}

Result<> writeEncodedFrame(ByteSink& out, std::string_view body) {
  if (body.size() > kMaxFrameSize) return fail("frame too large");
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.writeGathered(std::string_view(header, 4), body);
}

void beginFrame(std::string& out) {
  out.clear();
  out.append(4, '\0');
}

Result<> endFrame(std::string& out) {
  const std::size_t n = out.size() - 4;
  if (n == 0 || n > kMaxFrameSize) return fail("frame too large");
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return {};
}

Result<> writeFrame(ByteSink& out, const message& m) {
  return writeEncodedFrame(out, encodeMessage(m));
}

Result<message> readFrame(BufferedReader& reader) {
  char header[4];
  auto got = reader.readUpTo(header, 4);
  if (!got) return fail(std::move(got.error()));
  if (*got == 0) return fail("EOF");
  if (*got < 4) return fail("unexpected EOF");
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(header[3])};
  if (n == 0 || n > kMaxFrameSize) return fail("invalid frame size: " + std::to_string(n));
  std::string body(n, '\0');
  got = reader.readUpTo(body.data(), n);
  if (!got) return fail(std::move(got.error()));
  if (*got == 0) return fail("EOF");
  if (*got < n) return fail("unexpected EOF");
  return decodeMessage(body);
}

}  // namespace vortlin
