#include "json/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace vortlin::utf8 {

Rune decode(std::string_view s) noexcept {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kReplacementChar, 1};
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
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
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
    // ASCII (all of a Base64 body, most of any text) 32 bytes at a time,
    // then eight.
    for (std::uint64_t words[4]; i + 32 <= s.size(); i += 32) {
      std::memcpy(words, s.data() + i, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) != 0) break;
    }
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) != 0) break;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode(s.substr(i));
    if (r.value == kReplacementChar && r.width == 1) return i;
    i += r.width;
  }
  return i;
}

}  // namespace

void appendValid(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t good = validPrefix(s.substr(i));
    out.append(s.data() + i, good);
    i += good;
    if (i == s.size()) break;
    append(out, kReplacementChar);  // validPrefix stops only at a bad byte
    ++i;
  }
}

std::size_t validLength(std::string_view s) noexcept {
  std::size_t n = 0;
  while (!s.empty()) {
    const std::size_t good = validPrefix(s);
    n += good;
    s.remove_prefix(good);
    if (s.empty()) break;
    n += 3;  // U+FFFD for the bad byte
    s.remove_prefix(1);
  }
  return n;
}

std::size_t cutSequenceLength(std::string_view s) noexcept {
  // A sequence is at most 4 bytes long, so only the last 3 can be its start.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // Bytes that start no sequence (C0, C1, F5 to FF) are bad on their own.
    const std::size_t want = b >= 0xF5 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    return want > back ? back : 0;
  }
  return 0;
}

bool isValid(std::string_view s) noexcept { return validPrefix(s) == s.size(); }

std::size_t validPrefixLength(std::string_view s) noexcept { return validPrefix(s); }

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
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// A run of one case table: every `stride`-th code point from `first` to `last`
// maps to itself plus `delta`; the others inside the run map to themselves.
struct CaseRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  char32_t stride;
};

#include "unicode_case_tables.inc"

// The image of r under a table sorted by `first` with disjoint runs.
char32_t mapThrough(std::span<const CaseRange> table, char32_t r) noexcept {
  const auto after =
      std::upper_bound(table.begin(), table.end(), r, [](char32_t c, const CaseRange& run) { return c < run.first; });
  if (after == table.begin()) return r;
  const CaseRange& run = *(after - 1);
  if (r > run.last || (r - run.first) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + run.delta);
}

char32_t lowerASCII(char32_t r) noexcept { return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r; }

}  // namespace

// ASCII, which nearly every key and identifier is, skips the search; both
// tables agree with lowerASCII there.
char32_t fold(char32_t r) noexcept { return r < 0x80 ? lowerASCII(r) : mapThrough(kSimpleCaseFolding, r); }

char32_t toLower(char32_t r) noexcept { return r < 0x80 ? lowerASCII(r) : mapThrough(kSimpleLowerCase, r); }

}  // namespace vortlin::utf8
