#include "admin/handlers.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

TEST(AdminHandlers, AgentIDIsTrimmedAndLowerCasedByUnicodeRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Planta-01", "planta-01"},
      {"  Planta-01 \t\n", "planta-01"},
      {"\u00a0ÁRBOL-Ñ\u3000", "árbol-ñ"},  // no-break and ideographic spaces trimmed
      {"ΣΟΦΊΑ", "σοφία"},
      {"A\tB", "a\tb"},  // inner white space stays
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeAgentID(c.in), c.out) << c.in;
}

TEST(AdminHandlers, JSONRepliesAreCompactHTMLSafeAndEndWithALineFeed) {
  HttpResponse res;
  writeError(res, 400, "a <b> & c");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");

  writeOK(res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
}

}  // namespace
}  // namespace vortlin::admin
