#include "json/utf8.h"

namespace vortlin::utf8 {

Rune decode(std::string_view s) noexcept {
  if (s.empty()) return {replacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{replacementChar, 1};
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0xC2) return bad;  // continuation byte or overlong two-byte form
  if (b0 < 0xE0) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 < 0xF0) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    if (b0 == 0xE0 && c1 < 0x20) return bad;   // overlong
    if (b0 == 0xED && c1 >= 0x20) return bad;  // surrogate
    const int c2 = cont(2);
    if (c2 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  if (b0 < 0xF5) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    if (b0 == 0xF0 && c1 < 0x10) return bad;   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return bad;  // above U+10FFFF
    const int c2 = cont(2);
    if (c2 < 0) return bad;
    const int c3 = cont(3);
    if (c3 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  return bad;
}

void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = replacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Length of the valid prefix of `s`.
std::size_t validPrefix(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode(s.substr(i));
    if (r.value == replacementChar && r.width == 1) return i;
    i += r.width;
  }
  return i;
}

void appendValid(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Rune r = decode(s.substr(i));
    if (r.value == replacementChar && r.width == 1) {
      append(out, replacementChar);
    } else {
      out.append(s.data() + i, r.width);
    }
    i += r.width;
  }
}

}  // namespace

bool isValid(std::string_view s) noexcept { return validPrefix(s) == s.size(); }

std::string toValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValid(out, s);
  return out;
}

void makeValid(std::string& s) {
  const std::size_t good = validPrefix(s);
  if (good == s.size()) return;
  std::string out(s, 0, good);
  appendValid(out, std::string_view(s).substr(good));
  s = std::move(out);
}

bool isSpace(char32_t r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t fold(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1 Supplement.
  if (r == 0xB5) return 0x3BC;  // MICRO SIGN folds with Greek mu
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r < 0x100) return r;
  // Latin Extended-A: mostly upper/lower pairs, with a few single letters.
  if (r < 0x180) {
    if (r == 0x130 || r == 0x131 || r == 0x138 || r == 0x149) return r;
    if (r == 0x178) return 0xFF;
    if (r == 0x17F) return 's';  // LONG S
    const bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (oddUpper) return (r & 1) ? r + 1 : r;
    return (r & 1) ? r : r + 1;
  }
  // Greek.
  if (r >= 0x370 && r < 0x400) {
    if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
    switch (r) {
      case 0x345: return 0x3B9;
      case 0x386: return 0x3AC;
      case 0x388: case 0x389: case 0x38A: return r + 37;
      case 0x38C: return 0x3CC;
      case 0x38E: case 0x38F: return r + 63;
      case 0x3C2: return 0x3C3;  // final sigma
      case 0x3D0: return 0x3B2;
      case 0x3D1: case 0x3F4: return 0x3B8;
      case 0x3D5: return 0x3C6;
      case 0x3D6: return 0x3C0;
      case 0x3F0: return 0x3BA;
      case 0x3F1: return 0x3C1;
      case 0x3F5: return 0x3B5;
      default: return r;
    }
  }
  // Cyrillic.
  if (r >= 0x400 && r < 0x530) {
    if (r < 0x410) return r + 80;
    if (r < 0x430) return r + 32;
    if (r < 0x460) return r;
    if (r <= 0x481 || (r >= 0x48A && r <= 0x4BF) || r >= 0x4D0) return (r & 1) ? r : r + 1;
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE) return (r & 1) ? r + 1 : r;
    return r;
  }
  switch (r) {
    case 0x1E9E: return 0xDF;   // CAPITAL SHARP S
    case 0x1FBE: return 0x3B9;  // GREEK PROSGEGRAMMENI
    case 0x2126: return 0x3C9;  // OHM SIGN
    case 0x212A: return 'k';    // KELVIN SIGN
    case 0x212B: return 0xE5;   // ANGSTROM SIGN
    default: return r;
  }
}

char32_t toLower(char32_t r) noexcept {
  if (r == 0x130) return 'i';
  // Lower-case letters whose fold is another lower-case letter keep their form.
  switch (r) {
    case 0xB5: case 0x17F: case 0x345: case 0x3C2: case 0x3D0: case 0x3D1:
    case 0x3D5: case 0x3D6: case 0x3F0: case 0x3F1: case 0x3F5: case 0x1FBE:
      return r;
    default:
      return fold(r);
  }
}

}  // namespace vortlin::utf8
