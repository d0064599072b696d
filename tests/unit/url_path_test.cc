/*
 * Checks the functions that the admin side uses on request paths and query strings: cleaning,
 * decoding, escaping and looking up one parameter. The tests share no state, and each compares
 * plain strings with literal results. The two tables print the failing input, so a broken row can
 * be found without a debugger.
 */
#include "admin/url_path.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

TEST(AdminCleanPath, GivesTheCanonicalFormOfEveryPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/status", "/api/status"},
      {"api/status", "/api/status"},
      {"//api//status", "/api/status"},
      {"/api/./status", "/api/status"},
      {"/api/x/../status", "/api/status"},
      {"/../api", "/api"},
      {"/..", "/"},
      {"/./", "/"},
      {"/api/status/", "/api/status/"},  // trailing slash kept
      {"/api/status/.", "/api/status"},
      {"/api/status/..", "/api"},
      {"/api/status/../", "/api/"},
      {"/a/b/../../..//c/./d/", "/c/d/"},
      {"/...", "/..."},  // not a dot segment
      {"/a/.b/..c", "/a/.b/..c"},
  };
  // In the longest row two ".." remove b and a, the third finds nothing left and stays at the
  // root, and the empty and "." segments vanish, which leaves "/c/d/".
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(AdminUnescape, DecodesPercentEscapesAndRejectsBrokenOnes) {
  EXPECT_EQ(unescapePath("/api%2Fstatus"), "/api/status");
  EXPECT_EQ(unescapePath("/a%20b+c"), "/a b+c");
  EXPECT_EQ(unescapePath("/%c3%a9"), "/\xc3\xa9");
  // A raw plus means a blank in a query but stays a plus in a path; %2B decodes to a plus in the
  // query and is not turned into a blank.
  EXPECT_EQ(unescapeQueryComponent("a+b%2B"), "a b+");
  for (const char* bad : {"/%", "/%4", "/%zz", "/a%g1", "%"}) {
    EXPECT_FALSE(unescapePath(bad).has_value()) << bad;
  }
}

TEST(AdminEscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/api/status"), "/api/status");
  EXPECT_EQ(escapePath("/a b?c#d"), "/a%20b%3Fc%23d");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  // Escaping works on bytes, so the two UTF-8 bytes of é give two escapes, with capital hex
  // digits.
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
  EXPECT_EQ(escapePath("/%"), "/%25");
}

TEST(AdminQuery, TakesTheFirstValueOfAKey) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"subdomain=abc", "abc"},
      {"x=1&subdomain=abc&subdomain=def", "abc"},
      {"subdomain=", ""},
      {"subdomain", ""},
      {"", std::nullopt},
      {"sub=abc", std::nullopt},
      {"Subdomain=abc", std::nullopt},  // keys are case-sensitive
      {"subdomain=a+b%21", "a b!"},
      {"subdomain=a;b&subdomain=c", "c"},    // a pair with ';' is skipped
      {"subdomain=%zz&subdomain=ok", "ok"},  // so is a malformed escape
      {"&&subdomain=x&", "x"},
      {"sub%64omain=x", "x"},  // keys are decoded too
  };
  // The optional keeps a key with an empty value ("") apart from an absent key (nullopt).
  for (const Case& c : cases) EXPECT_EQ(firstQueryValue(c.query, "subdomain"), c.want) << "query: " << c.query;
}

}  // namespace
}  // namespace vortlin::admin
