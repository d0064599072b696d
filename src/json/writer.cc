/*
 * Builds JSON text by appending straight to the caller's string, with no tree in between. A stack
 * of element counts, one per open container, decides commas and indentation, while a flag set by a
 * key tells the next value that its separator is already written. Keys and escaped strings share
 * one loop that copies plain runs whole and handles the bytes between them singly.
 */
#include "json/writer.h"

#include <array>

#include "json/utf8.h"

namespace vortlin::json {

namespace {

// Bytes that can be copied as they are: printable ASCII other than the quote,
// the backslash and the three HTML-sensitive characters. A table, since one
// lookup per byte costs less than seven comparisons and strings are most of
// what the frames carry.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

constexpr bool isPlain(unsigned char c) { return kPlain[c]; }

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += hexDigits[(code >> 12) & 15];
  out += hexDigits[(code >> 8) & 15];
  out += hexDigits[(code >> 4) & 15];
  out += hexDigits[code & 15];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (plain < text.size() && isPlain(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendUnicodeEscape(out, c); break;  // other controls and <, >, &
      }
      ++i;
      continue;
    }
    // The rest is not empty here, so the width is at least 1 and the loop advances.
    const utf8::Rune r = utf8::decode(text.substr(i));
    // The width tells a bad byte from a real U+FFFD in the text, which is three bytes long and is
    // copied unchanged below.
    if (r.value == utf8::kReplacementChar && r.width == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      appendUnicodeEscape(out, r.value);
    } else {
      out.append(text.data() + i, r.width);
    }
    i += r.width;
  }
  out += '"';
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::newlineAndIndent() {
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

// Runs before a container pushes its own count, so that the value is counted in its parent. After
// a key it only clears the flag, because key() has already counted the member.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // A value inside an array.
  if (counts_.back() > 0) out_ += ',';
  if (style_ == Style::Pretty) newlineAndIndent();
  ++counts_.back();
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::endObject() {
  const std::size_t n = counts_.back();
  // Popped before indenting, so the brace lines up with the line that opened the object: at depth
  // 1 members get two blanks and the brace none.
  counts_.pop_back();
  if (n > 0 && style_ == Style::Pretty) newlineAndIndent();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::endArray() {
  const std::size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && style_ == Style::Pretty) newlineAndIndent();
  out_ += ']';
}

// Needs an open container, since back() on an empty vector is undefined.
void Writer::key(std::string_view name) {
  if (counts_.back() > 0) out_ += ',';
  if (style_ == Style::Pretty) newlineAndIndent();
  ++counts_.back();
  appendQuoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
}

void Writer::preEscapedString(std::string_view text) {
  beforeValue();
  out_ += '"';
  out_ += text;
  out_ += '"';
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace vortlin::json
