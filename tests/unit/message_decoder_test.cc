#include "link/message_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/frame.h"
#include "support/memory_streams.h"

namespace vortlin {
namespace {

// The result of a decoding, comparable whether it is a message or an error.
struct Outcome {
  bool ok = false;
  message m;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

Outcome outcomeOf(Result<message> r) {
  if (r) return {true, std::move(*r), ""};
  return {false, {}, r.error().message()};
}

Outcome decodeInPieces(std::string_view text, std::size_t piece, bool sizeKnown) {
  MessageDecoder decoder(sizeKnown ? text.size() : 0);
  // The first piece holds at least 3 bytes, as a frame's first piece does.
  std::size_t at = std::min(text.size(), std::max<std::size_t>(piece, 3));
  decoder.write(text.substr(0, at));
  for (; at < text.size(); at += piece) decoder.write(text.substr(at, piece));
  return outcomeOf(decoder.finish());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Cut anywhere, a text must decode to exactly what it decodes to whole: the
// same message, or the same error text. The bodies put escapes, surrogates,
// bad and multi-byte UTF-8, folded keys, numbers and errors on every cut.
TEST(MessageDecoder, PiecesOfAnySizeDecodeLikeTheWholeText) {
  const std::string longMixed =
      repeat("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xe2\x82\\n\\u00e9\\ud800\\ud83d\\ude00\\\"", 3000);
  const std::vector<std::string> bodies = {
      R"({"type":"request","request_id":"7","method":"GET","path":"/a?b=c","headers":{"A":["1","2"],"B":null},"body":"aGk=","status_code":12,"error":"e"})",
      R"( {"TYPE":"request","Request_ID":"7","extra":[1,{"x":[true,null,"y"]},2.5e3],"method":null} )",
      R"({"type":"exact","TYPE":"folded"})",
      "{\"to\xe2\x84\xaa"
      "en\":\"kelvin\",\"\xc5\xbfubdomain\":\"long s\"}",
      "{\"path\":\"\xff\xfe/\xe2\x82/\xf0\x9f\x98/\xed\xa0\x80/ok\",\"p\xffth\":\"x\"}",
      R"({"type":"a\u00e9\ud800x\udc00\ud83d\ude00\ud800\u0041","error":"\\ud800"})",
      R"({"headers":{"X":["\ud800","\n\t\"",null]},"headers":{"Y":[]}})",
      R"({"status_code":-9223372036854775808})",
      "null",
      " null ",
      R"({"type":"x"}    )",
      "{\"path\":\"" + longMixed + "\",\"headers\":{\"" + longMixed + "\":[\"" + longMixed + "\"]}}",
      "{\"" + repeat("unknown", 5000) + "\":\"" + repeat("v", 70000) + "\",\"type\":\"t\"}",
      // Errors: the text must be the same whichever piece they fall in.
      "5",
      "\"text\"",
      "[1,2]",
      R"({"a":1} {"b":2})",
      R"({"type":"x"} x)",
      R"({"type":5})",
      R"({"type":{}})",
      R"({"type":[]})",
      R"({"type":true})",
      R"({"headers":{"X":"single"}})",
      R"({"headers":[]})",
      R"({"headers":{"X":[1]}})",
      R"({"headers":{"X":[[]]}})",
      R"({"status_code":1.5})",
      R"({"status_code":9223372036854775808})",
      R"({"status_code":"200"})",
      R"({"status_code":)" + repeat("9", 200) + "}",
      "",
      "{",
      R"({"type":"x",})",
      R"({"type":5,)",
      R"({"type":5} x)",
      "\xef\xbb\xbf{}",
      R"({"type":"\x"})",
      "{\"type\":\"a\x01\"}",
      repeat("[", 1001) + repeat("]", 1001),
  };
  for (const std::string& body : bodies) {
    const Outcome whole = outcomeOf(decodeMessage(body));
    for (const std::size_t piece : {1, 2, 3, 5, 7, 13, 4096, 65536}) {
      for (const bool sizeKnown : {false, true}) {
        EXPECT_EQ(decodeInPieces(body, piece, sizeKnown), whole)
            << "piece " << piece << ": " << body.substr(0, 120) << "\nwhole: " << whole.error;
      }
    }
  }
}

// Bad bytes triple as U+FFFD; field texts that would outgrow the whole text
// stop being kept, the same way however the text is cut, and the request
// they came in is refused (TextsTooLarge). Texts that shrink or hold their
// size as they are read are kept whole.
TEST(MessageDecoder, FieldTextsNeverOutgrowTheWholeText) {
  struct Case {
    std::string body;
    bool tooLarge;
    std::string requestID, method, path;
  };
  const std::string bad = repeat("\xff", 3000);
  const std::string valid = repeat("\xc3\xa9\xe2\x82\xac", 3000);
  const std::string pad = repeat("a", 1500);  // an unknown member: room the texts may take
  const std::vector<Case> cases = {
      {R"({"request_id":"r","path":")" + bad + R"(","method":"GET"})", true, "r", "", ""},
      {R"({"request_id":"r","method":"GET","path":")" + bad + "\"}", true, "r", "GET", ""},
      // Each text alone fits; together they pass the limit at the second.
      {R"({"request_id":"r","pad":")" + pad + R"(","method":")" + repeat("\xff", 600) + R"(","path":")" +
           repeat("\xff", 600) + "\"}",
       true, "r", repeat("\xef\xbf\xbd", 600), ""},
      // A repeated field gives its room back before it is read again.
      {R"({"request_id":"r","pad":")" + pad + R"(","path":")" + repeat("\xff", 1000) + R"(","path":")" +
           repeat("\xff", 1000) + "\"}",
       false, "r", "", repeat("\xef\xbf\xbd", 1000)},
      {R"({"request_id":"r","path":")" + valid + "\"}", false, "r", "", valid},
      // A valid start counts with the bad bytes after it: together they
      // pass the limit, though neither would alone; a few bad bytes fit.
      {R"({"request_id":"r","path":")" + repeat("a", 2000) + repeat("\xff", 700) + "\"}", true, "r", "", ""},
      {R"({"request_id":"r","path":")" + repeat("a", 3000) + "\xff\"}", false, "r", "",
       repeat("a", 3000) + "\xef\xbf\xbd"},
      {R"({"request_id":"r","path":")" + repeat("\\ud800", 3000) + "\"}", false, "r", "", repeat("\xef\xbf\xbd", 3000)},
  };
  for (const Case& c : cases) {
    const Outcome whole = outcomeOf(decodeMessage(c.body));
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(whole.m.TextsTooLarge, c.tooLarge) << c.body.substr(0, 60);
    EXPECT_EQ(whole.m.RequestID, c.requestID);
    EXPECT_EQ(whole.m.Method, c.method);
    EXPECT_EQ(whole.m.Path, c.path);
    for (const std::size_t piece : {1, 2, 3, 7, 4096}) {
      EXPECT_EQ(decodeInPieces(c.body, piece, true), whole) << "piece " << piece << ": " << c.body.substr(0, 60);
    }
  }
}

// The decoder is the one the frame reader uses: a frame read through a
// small reader gives what its body gives whole, also for texts spanning
// many read pieces.
TEST(MessageDecoder, FramesReadInPiecesDecodeLikeTheirBody) {
  const std::string bad = repeat("\xff\xc3\xa9x", 200'000);
  for (const std::string& body : {
           "{\"type\":\"request\",\"path\":\"" + bad + "\",\"body\":\"" + repeat("QUJD", 100'000) + "\"}",
           "{\"junk\":[" + repeat("0,", 300'000) + "0],\"type\":\"x\"}",
           "{\"headers\":{\"X\":[" + repeat("\"\",", 200'000) + "\"" + bad + "\"]}}",
       }) {
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    const std::string length{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                             static_cast<char>(n)};
    testing::MemorySource source(length + body, 1000);
    BufferedReader reader(source);
    EXPECT_EQ(outcomeOf(readFrame(reader)), outcomeOf(decodeMessage(body))) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace vortlin
