// The escaped-surrogate mending that every JSON reader applies to text that
// arrives in pieces.
#include "json/event_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vortlin::json {
namespace {

TEST(SurrogateMender, MendsLoneSurrogatesWhereverThePiecesAreCut) {
  struct Case {
    std::vector<std::string> pieces;
    std::string mended;
  } cases[] = {
      {{R"(x\ud800y)"}, R"(x\ufffdy)"},
      {{R"(x\udc00y)"}, R"(x\ufffdy)"},
      {{R"(x\ud83d\ude00y)"}, R"(x\ud83d\ude00y)"},  // a pair stays
      {{R"(\ud83d\u0041)"}, R"(\ufffd\u0041)"},
      {{R"(ab\ud8)", R"(00cd)"}, R"(ab\ufffdcd)"},  // the escape cut by the piece's end
      {{R"(ab\ud83d\u)", R"(de00)"}, R"(ab\ud83d\ude00)"},
      {{R"(ab\)", R"(udc00)"}, R"(ab\ufffd)"},
      {{R"(\"quoted\" then \ud800)"}, R"(\"quoted\" then \ufffd)"},
      {{R"(\\ud800)"}, R"(\\ud800)"},  // an escaped backslash, then text
      {{R"(\"a\")", R"(\ud800)"}, R"(\"a\"\ufffd)"},
  };
  for (const auto& c : cases) {
    SurrogateMender mender;
    std::string out;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) out += mender.mend(c.pieces[i], i + 1 == c.pieces.size());
    EXPECT_EQ(out, c.mended) << c.pieces[0];
  }
}

// A large body with a few escaped quotes before it (header values) is passed
// on as it is, not copied.
TEST(SurrogateMender, PassesPiecesWithNothingToMendOnUncopied) {
  const std::string pieces[] = {"plain text", R"({"etag":["\"abc\""],"body":"QUJD"})", R"(\n\t\\ \u00e9 and more)"};
  for (const std::string& piece : pieces) {
    for (const bool last : {false, true}) {
      SurrogateMender mender;
      const std::string_view out = mender.mend(piece, last);
      EXPECT_EQ(out, piece);
      EXPECT_EQ(out.data(), piece.data()) << piece;
    }
  }
}

}  // namespace
}  // namespace vortlin::json
