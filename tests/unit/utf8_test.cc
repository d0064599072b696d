// UTF-8 validation skips ASCII 32 bytes and then a word at a time: a bad
// byte or a multi-byte character is found wherever it sits relative to
// those steps.
#include <gtest/gtest.h>

#include <string>

#include "json/utf8.h"

namespace vortlin {
namespace {

// The replacement one character at a time, as utf8::decode defines it.
std::string referenceValid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const utf8::Rune r = utf8::decode(s);
    if (r.value == utf8::kReplacementChar && r.width == 1) {
      utf8::append(out, utf8::kReplacementChar);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

TEST(UTF8, FindsEveryBadByteAndCharacterAroundRunsOfASCII) {
  const char* inserts[] = {
      "\xff",              // starts no sequence
      "\xc3\xa9",          // a two-byte character
      "\xe2\x82\xac",      // three bytes
      "\xf0\x9f\x98\x80",  // four bytes
      "\xe2\x82",          // cut short
      "\xed\xa0\x80",      // a surrogate
      "\x80",              // a lone continuation byte
  };
  for (const std::string insert : inserts) {
    for (std::size_t before = 0; before <= 70; ++before) {
      for (const std::size_t after : {0u, 1u, 7u, 8u, 9u, 16u, 31u, 32u, 33u}) {
        const std::string s = std::string(before, 'a') + insert + std::string(after, 'b');
        const std::string want = referenceValid(s);
        EXPECT_EQ(utf8::toValid(s), want) << before << " " << after;
        EXPECT_EQ(utf8::validLength(s), want.size()) << before << " " << after;
        EXPECT_EQ(utf8::isValid(s), want == s) << before << " " << after;
        EXPECT_EQ(utf8::validPrefixLength(s), want == s ? s.size() : before) << before << " " << after;
      }
    }
  }
}

}  // namespace
}  // namespace vortlin
