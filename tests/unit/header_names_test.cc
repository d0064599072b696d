#include "link/header_names.h"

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

}  // namespace
}  // namespace vortlin
