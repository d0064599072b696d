#include "json/event_reader.h"

#include "base/ascii.h"

namespace vortlin::json {
namespace {

std::string describeChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[b >> 4] + hex[b & 15];
}

// The UTF-16 unit of the escape "\uXXXX" at text[i], or -1.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexDigitValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The longest escape that decides a surrogate: "\uD800\uDC00".
constexpr std::size_t kPairEscape = 12;

bool isSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Whether mending could change `piece` or keep part of it back: it escapes a
// surrogate, or an escape may go on in the next piece. Escapes of anything
// else (quotes in header values, say) leave a piece as it is, uncopied.
bool mayNeedMending(std::string_view piece, bool last) {
  for (std::size_t i = piece.find('\\'); i != std::string_view::npos; i = piece.find('\\', i + 2)) {
    if (!last && i + kPairEscape > piece.size()) return true;
    if (isSurrogate(escapedUnit(piece, i))) return true;
  }
  return false;
}

}  // namespace

std::string_view SurrogateMender::mend(std::string_view piece, bool last) {
  // A backslash outside a string is a syntax error at that very byte, so
  // escapes can be found without knowing where strings begin and end: only
  // bytes after the first such backslash may be misread, and the parser
  // never gets that far.
  if (work_.empty() && !mayNeedMending(piece, last)) return piece;
  work_.append(piece);
  std::size_t i = work_.find('\\');
  std::size_t keep = work_.size();
  while (i != std::string::npos) {
    if (!last && i + kPairEscape > work_.size()) {
      keep = i;  // the escape may go on in the next piece
      break;
    }
    const long unit = escapedUnit(work_, i);
    std::size_t next = i + 2;  // past "\x"
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escapedUnit(work_, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next = i + kPairEscape;
      } else {
        work_.replace(i + 2, 4, "fffd");
        next = i + 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      work_.replace(i + 2, 4, "fffd");
      next = i + 6;
    }
    i = work_.find('\\', next);
  }
  // The returned text stays in work_ until the next call; what is kept back
  // is moved to the front then.
  pending_ = work_.substr(keep);
  work_.resize(keep);
  out_.swap(work_);
  work_.swap(pending_);
  return out_;
}

std::string byteOrderMarkError() { return "invalid character U+FEFF (byte-order mark) looking for beginning of value"; }

std::string syntaxError(std::string_view message, std::string_view piece, std::size_t used, std::size_t offset) {
  const std::string where = used < piece.size() ? " at " + describeChar(piece[used]) : "";
  return "invalid JSON: " + std::string(message) + where + " (offset " + std::to_string(offset) + ")";
}

std::string trailingDataError(char c, std::size_t offset) {
  return "invalid character " + describeChar(c) + " after top-level value (offset " + std::to_string(offset) + ")";
}

}  // namespace vortlin::json
