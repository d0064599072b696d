// UTF-8 decoding and the few Unicode character properties this program needs:
// white space, simple case folding (for key matching) and simple lower-case
// mapping (for subdomains and agent ids). The case tables are generated at
// build time from Unicode's UnicodeData.txt and CaseFolding.txt
// (cmake/generate_case_tables.cmake) and cover every script.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortlin::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;  // bytes taken from the input; 0 only for empty input
};

// Decodes the first character of `s`. A byte that does not start a valid
// shortest-form sequence (or starts a surrogate or a value above U+10FFFF)
// gives {U+FFFD, 1}, so a caller replaces every bad byte with one U+FFFD.
Rune decode(std::string_view s) noexcept;

void append(std::string& out, char32_t rune);

bool isValid(std::string_view s) noexcept;
// The length of the longest start of `s` that is valid UTF-8: where the first
// bad byte is, or s.size().
std::size_t validPrefixLength(std::string_view s) noexcept;

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValid(std::string_view s);
// Same, in place; cheap when `s` is already valid.
void makeValid(std::string& s);
// Appends `s` to `out` with every byte that is not part of valid UTF-8
// replaced by U+FFFD.
void appendValid(std::string& out, std::string_view s);
// The length of `s` with every byte that is not part of valid UTF-8 replaced
// by U+FFFD.
std::size_t validLength(std::string_view s) noexcept;
// How many bytes at the end of `s` begin a sequence that `s` cuts short (0 to
// 3): text that arrives in pieces keeps them back until the next piece decides
// whether they are valid.
std::size_t cutSequenceLength(std::string_view s) noexcept;

// White space: tab, LF, VT, FF, CR and blank, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (Unicode's
// White_Space property).
bool isSpace(char32_t r) noexcept;

// The representative of r's simple case-folding class (the C and S foldings
// of CaseFolding.txt): two characters are equal without regard to case
// exactly when their folds are equal. U+212A (KELVIN SIGN) folds to 'k';
// U+0130 has no simple folding and stays itself.
char32_t fold(char32_t r) noexcept;

// Unicode's simple lower-case mapping (UnicodeData.txt): one code point for
// one, so U+0130 gives 'i' and titlecase U+01C5 gives U+01C6. Characters
// without a mapping, and values that are no character, are returned as they are.
char32_t toLower(char32_t r) noexcept;

}  // namespace vortlin::utf8
