/*
 * Writes a text byte by byte between double quotes, escaping what would break the line, from a
 * bounded prefix.
 */
#include "json/quoted.h"

#include "json/utf8.h"

namespace vortlin {

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t whole = text.size();
  if (whole > kMaxQuotedBytes) {
    text = text.substr(0, kMaxQuotedBytes);
    text.remove_suffix(utf8::cutSequenceLength(text));  // no character cut in two
  }
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; 0x1b becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  // Only the cut shortens text, so the sizes differ exactly when something was left out.
  if (text.size() < whole) out.append("... (" + std::to_string(whole) + " bytes)");
  return out;
}

}  // namespace vortlin
