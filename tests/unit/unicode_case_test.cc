// The case tables generated from Unicode's data files: known code points of
// many scripts, every code point against the data files themselves, and the
// texts built on them (agent ids, JSON keys, subdomains).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/handlers.h"
#include "config/config.h"
#include "json/reader.h"
#include "json/utf8.h"

namespace vortlin {
namespace {

std::string hex(char32_t r) {
  std::ostringstream s;
  s << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(r);
  return s.str();
}

TEST(UnicodeCase, SimpleLowerCaseOfKnownCodePoints) {
  struct Case {
    char32_t in;
    char32_t out;
  };
  const Case cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {0xFF21, 0xFF41},  // FULLWIDTH A
      {0x1E00, 0x1E01},  // Latin Extended Additional
      {0x0531, 0x0561},  // Armenian AYB
      {0x01C4, 0x01C6},  // DŽ
      {0x01C5, 0x01C6},  // titlecase Dž lower-cases to dž
      {0x01C6, 0x01C6},
      {0x1F08, 0x1F00},    // Greek with psili
      {0x1F88, 0x1F80},    // titlecase with prosgegrammeni
      {0x10400, 0x10428},  // Deseret, four UTF-8 bytes
      {0x1E900, 0x1E922},  // Adlam, four UTF-8 bytes
      {0x13A0, 0xAB70},    // Cherokee capital to its small letter
      {0x0130, U'i'},      // I WITH DOT ABOVE: the simple mapping drops the dot
      {U'I', U'i'},        // no Turkish rule under the simple mapping
      {0x0131, 0x0131},    // dotless ı has no lower-case mapping
      {0x212A, U'k'},      // KELVIN SIGN
      {0x2126, 0x03C9},    // OHM SIGN
      {0x1E9E, 0x00DF},    // capital sharp s
      {0x03A3, 0x03C3},    // Σ
      {0x03C2, 0x03C2},    // final sigma is lower case already
      {0x017F, 0x017F},    // LONG S likewise
      {0x0410, 0x0430},    // Cyrillic А
      {0x0100, 0x0101},    // first of the alternating Latin pairs
      {0x0101, 0x0101},
      {0x012E, 0x012F},  // last of that run
      {U'1', U'1'},      // characters without a mapping
      {0x00DF, 0x00DF},
      {0x4E2D, 0x4E2D},
      {0x1F600, 0x1F600},
      {0xD800, 0xD800},      // a surrogate is no character
      {0x110000, 0x110000},  // beyond Unicode
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(utf8::toLower(c.in)), hex(c.out)) << hex(c.in);
}

TEST(UnicodeCase, SimpleCaseFoldingOfKnownCodePoints) {
  struct Case {
    char32_t in;
    char32_t out;
  };
  const Case cases[] = {
      {U'A', U'a'},       {0x212A, U'k'},                      // KELVIN SIGN folds with k and K
      {0x017F, U's'},                                          // LONG S folds with s
      {0x03C2, 0x03C3},                                        // final sigma folds with σ
      {0x00B5, 0x03BC},                                        // MICRO SIGN folds with μ
      {0x0345, 0x03B9},                                        // combining ypogegrammeni folds with ι
      {0x01C4, 0x01C6},                                        // DŽ, Dž and dž are one class
      {0x01C5, 0x01C6},   {0x01C6, 0x01C6}, {0x1E9E, 0x00DF},  // the simple folding of ẞ, not the full "ss"
      {0x0130, 0x0130},                                        // İ has only full and Turkic foldings
      {0x0131, 0x0131},   {0xFF21, 0xFF41}, {0x1E00, 0x1E01}, {0x0531, 0x0561},
      {0x1F08, 0x1F00},   {0x1F88, 0x1F80},  // simple folding keeps one code point
      {0x10400, 0x10428}, {0xAB70, 0x13A0},  // Cherokee folds to the capital
      {0x13A0, 0x13A0},   {U'7', U'7'},     {0x4E2D, 0x4E2D}, {0x110000, 0x110000},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(utf8::fold(c.in)), hex(c.out)) << hex(c.in);
}

// The ";"-separated fields, trimmed of blanks, of every data line of a Unicode data file.
std::vector<std::vector<std::string>> dataLines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string f; std::getline(s, f, ';');) {
      const auto b = f.find_first_not_of(' ');
      const auto e = f.find_last_not_of(' ');
      fields.push_back(b == std::string::npos ? "" : f.substr(b, e - b + 1));
    }
    out.push_back(std::move(fields));
  }
  return out;
}

char32_t parseHex(const std::string& s) { return static_cast<char32_t>(std::stoul(s, nullptr, 16)); }

// Every code point, read straight from the data files the build used: a run
// merged wrongly by the generator shows up here as a single code point.
TEST(UnicodeCase, EveryCodePointAgreesWithTheDataFiles) {
  std::map<char32_t, char32_t> lower;
  for (const auto& f : dataLines(VORTLIN_UNICODE_DATA_DIR "/UnicodeData.txt")) {
    ASSERT_GE(f.size(), 14u);
    if (!f[13].empty()) lower[parseHex(f[0])] = parseHex(f[13]);
  }
  std::map<char32_t, char32_t> folding;
  for (const auto& f : dataLines(VORTLIN_UNICODE_DATA_DIR "/CaseFolding.txt")) {
    ASSERT_GE(f.size(), 3u);
    if (f[1] == "C" || f[1] == "S") folding[parseHex(f[0])] = parseHex(f[2]);
  }
  ASSERT_GT(lower.size(), 1000u);
  ASSERT_GT(folding.size(), 1000u);

  int lowerWrong = 0;
  int foldWrong = 0;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const auto l = lower.find(r);
    const char32_t wantLower = l == lower.end() ? r : l->second;
    if (utf8::toLower(r) != wantLower && ++lowerWrong <= 10) {
      ADD_FAILURE() << "toLower(" << hex(r) << ") = " << hex(utf8::toLower(r)) << ", want " << hex(wantLower);
    }
    const auto c = folding.find(r);
    const char32_t wantFold = c == folding.end() ? r : c->second;
    if (utf8::fold(r) != wantFold && ++foldWrong <= 10) {
      ADD_FAILURE() << "fold(" << hex(r) << ") = " << hex(utf8::fold(r)) << ", want " << hex(wantFold);
    }
  }
  EXPECT_EQ(lowerWrong, 0);
  EXPECT_EQ(foldWrong, 0);
}

TEST(UnicodeCase, AgentIDsAreLowerCasedInEveryScript) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\uFF21\u1E00\u0531\u01C5\u1F08\U00010400", "\uFF41\u1E01\u0561\u01C6\u1F00\U00010428"},
      {"PLANTA-\u0130-\u212A", "planta-i-k"},  // a three-byte character becoming one byte
      {"\U0001E900-\u13A0", "\U0001E922-\uAB70"},
      {"\u4E2D-\U0001F600-\u00DF", "\u4E2D-\U0001F600-\u00DF"},
  };
  for (const Case& c : cases) EXPECT_EQ(admin::normalizeAgentID(c.in), c.out) << c.in;
}

TEST(UnicodeCase, JSONKeysMatchUnderFoldingInEveryScript) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"\uFF2E\uFF21\uFF2D\uFF25", "\uFF4E\uFF41\uFF4D\uFF45", true},  // fullwidth NAME / name
      {"\u0531\u0532", "\u0561\u0562", true},
      {"\u01C4", "\u01C5", true},
      {"\u01C5", "\u01C6", true},
      {"\u1F08\u1E00", "\u1F00\u1E01", true},
      {"\U00010400x", "\U00010428X", true},
      {"\u13A0", "\uAB70", true},
      {"\u00B5", "\u039C", true},  // MICRO SIGN / capital mu
      {"\u0130", "i", false},
      {"\u0130", "I", false},
      {"\U00010400", "\U00010401", false},
      {"\u01C4", "DZ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(json::equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(UnicodeCase, SubdomainsTakeOnlyCapitalsThatLowerCaseToASCII) {
  EXPECT_EQ(normalizeSubdomain("\u212Aelvin-\u0130D"), "kelvin-id");
  EXPECT_EQ(normalizeSubdomain("\uFF21pp"), "");  // ａ is not ASCII
  EXPECT_EQ(normalizeSubdomain("\u0531pp"), "");
  EXPECT_EQ(normalizeSubdomain("\U00010400pp"), "");
}

}  // namespace
}  // namespace vortlin
