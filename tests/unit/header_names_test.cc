#include "target/header_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vortlin {
namespace {

TEST(HeaderNames, CanonicalFormAndSafety) {
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-REQUEST-ID"), "X-Request-Id");
  EXPECT_EQ(canonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  EXPECT_TRUE(isHTTPToken("PROPFIND"));
  EXPECT_FALSE(isHTTPToken(""));
  EXPECT_FALSE(isHTTPToken("GET\r\n"));
  EXPECT_TRUE(hasLineBreakOrNul(std::string("a\0", 2)));
  EXPECT_FALSE(hasLineBreakOrNul("a\tb"));
  EXPECT_EQ(quoted("a\r\n\"\x01"), "\"a\\r\\n\\\"\\x01\"");
}

// Every byte value, against RFC 9110's tchar: a name with any other byte is
// neither a token nor put in canonical form.
TEST(HeaderNames, TokenCharactersAreExactlyRFCTchar) {
  const std::string tchar = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int c = 0; c < 256; ++c) {
    const std::string name = std::string("x-") + static_cast<char>(c) + "Y";
    const bool expected = tchar.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(isHTTPToken(name), expected) << "byte " << c;
    if (!expected) {
      EXPECT_EQ(canonicalHeaderKey(name), name) << "byte " << c;
    }
  }
}

TEST(HeaderNames, LineBreaksAndNulAnywhereInAValue) {
  struct Case {
    std::string value;
    bool breaks;
  };
  const Case cases[] = {
      {"", false},
      {"plain value", false},
      {"tab\tvertical\x0b form\x0c del\x7f high\x80\xff", false},
      {"\rat start", true},
      {"in\nmiddle", true},
      {"at end\r", true},
      {std::string("nul\0inside", 10), true},
      {std::string(1000, 'a') + "\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(hasLineBreakOrNul(c.value), c.breaks) << quoted(c.value);
}

}  // namespace
}  // namespace vortlin
