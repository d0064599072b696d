#include <gtest/gtest.h>

#include "base/base64.h"
#include "link/frame.h"
#include "link/message.h"

namespace vortlin {
namespace {

TEST(MessageOutput, WritesKeysInFieldOrderAndLeavesOutEmptyOnes) {
  message ok;
  ok.Type = "response";
  ok.RequestID = "r1";
  ok.StatusCode = 200;
  ok.Headers["Content-Type"] = {"text/plain"};
  ok.Body = "aGk=";
  EXPECT_EQ(
      encodeMessage(ok),
      R"({"type":"response","request_id":"r1","headers":{"Content-Type":["text/plain"]},"body":"aGk=","status_code":200})");

  message failed;
  failed.Type = "response";
  failed.RequestID = "r2";
  failed.Error = "boom";
  EXPECT_EQ(encodeMessage(failed), R"({"type":"response","request_id":"r2","error":"boom"})");

  message bare;
  bare.Type = "response";
  bare.RequestID = "r3";
  bare.Headers = {};
  EXPECT_EQ(encodeMessage(bare), R"({"type":"response","request_id":"r3"})");

  EXPECT_EQ(encodeMessage(message{}), R"({"type":""})");

  message all;
  all.Type = "t";
  all.RequestID = "i";
  all.AgentID = "a";
  all.Subdomain = "s";
  all.Token = "k";
  all.Method = "m";
  all.Path = "p";
  all.Headers["H"] = {};
  all.Body = "b";
  all.StatusCode = -1;
  all.Error = "e";
  EXPECT_EQ(encodeMessage(all),
            R"({"type":"t","request_id":"i","agent_id":"a","subdomain":"s","token":"k","method":"m","path":"p",)"
            R"("headers":{"H":[]},"body":"b","status_code":-1,"error":"e"})");
}

TEST(MessageOutput, SortsHeaderNamesByBytesAndEscapesHTMLSafe) {
  message m;
  m.Type = "response";
  // Byte order puts "B" (0x42) and "X" (0x58) ahead of "a" (0x61), whatever the order of
  // insertion.
  m.Headers["a"] = {"<script>&"};
  m.Headers["B"] = {"1", "2"};
  m.Headers["X"] = {"line\nbreak\t\"q\"\\ \x01 \u2028"};
  EXPECT_EQ(encodeMessage(m),
            R"({"type":"response","headers":{"B":["1","2"],"X":["line\nbreak\t\"q\"\\ \u0001 \u2028"],)"
            R"("a":["\u003cscript\u003e\u0026"]}})");
  message bad;
  bad.Type = std::string("\xff", 1);
  EXPECT_EQ(encodeMessage(bad), R"({"type":"\ufffd"})");
}

TEST(MessageOutput, WritesARawBodyAsBase64InPlace) {
  message m;
  m.Type = "response";
  m.RequestID = "r";
  m.StatusCode = 201;
  // The two halves leave the body to the caller, so this value must not show up in the output.
  m.Body = "ignored";
  std::string out = "keep:";
  appendMessageJSONUpToBody(out, m);
  base64::StreamEncoder encoder;
  // "hel" fills a three-byte group and gives "aGVs"; "lo" leaves two bytes over, which come out
  // padded as "bG8=". finish has to run before the second half closes the JSON string.
  encoder.append(out, "hel");
  encoder.append(out, "lo");
  encoder.finish(out);
  appendMessageJSONAfterBody(out, m);
  EXPECT_EQ(out, R"(keep:{"type":"response","request_id":"r","body":"aGVsbG8=","status_code":201})");
  std::string empty;
  m.Body.clear();
  appendMessageJSON(empty, m);
  EXPECT_EQ(empty, R"({"type":"response","request_id":"r","status_code":201})");
}

// The two halves around a streamed body give the same JSON as the one-shot form.
TEST(MessageOutput, TheHalvesAroundAStreamedBodyMatchTheWholeMessage) {
  message m;
  m.Type = "response";
  m.RequestID = "r<1>";
  m.Headers = {{"X-A", {"1", "&"}}};
  m.StatusCode = 200;
  m.Error = "";
  const std::string_view raw = "hello world";
  const auto withBody = [&] {
    message copy = m;
    copy.Body = base64::encode(raw);
    return copy;
  };
  std::string whole;
  appendMessageJSON(whole, withBody());

  std::string halves;
  // m.Body is empty here, yet the first half still opens the body key, because the text is about
  // to follow.
  appendMessageJSONUpToBody(halves, m);
  base64::appendEncoded(halves, raw);
  appendMessageJSONAfterBody(halves, m);
  EXPECT_EQ(halves, whole);

  // Now the error follows the body instead of the status, so the second half must place its comma
  // correctly for either field.
  m.StatusCode = 0;
  m.Error = "cut \"short\"";
  whole.clear();
  appendMessageJSON(whole, withBody());
  halves.clear();
  appendMessageJSONUpToBody(halves, m);
  base64::appendEncoded(halves, raw);
  appendMessageJSONAfterBody(halves, m);
  EXPECT_EQ(halves, whole);
  EXPECT_TRUE(decodeMessage(halves).has_value());
}

TEST(MessageInput, AcceptsNullCaseInsensitiveKeysAndUnknownKeys) {
  auto m = decodeMessage(R"( {"TYPE":"request","Request_ID":"7","extra":[1,2],"method":null,)"
                         R"("headers":{"A":["1","2"],"B":null},"status_code":12} )");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Type, "request");
  EXPECT_EQ(m->RequestID, "7");
  // A null leaves the field at its default instead of failing.
  EXPECT_EQ(m->Method, "");
  EXPECT_EQ(m->Headers.at("A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(m->StatusCode, 12);

  auto empty = decodeMessage("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, message{});

  auto exactWins = decodeMessage(R"({"type":"exact","TYPE":"folded"})");
  ASSERT_TRUE(exactWins.has_value());
  EXPECT_EQ(exactWins->Type, "folded");  // members apply in document order
}

TEST(MessageInput, RejectsValuesOfTheWrongKind) {
  for (const char* body : {
           "5",
           "\"text\"",
           "[]",
           R"({"a":1} {"b":2})",
           R"({"type":5})",
           R"({"type":{}})",
           R"({"headers":{"X":"single"}})",
           R"({"headers":[]})",
           R"({"headers":{"X":[1]}})",
           R"({"status_code":1.5})",
           R"({"status_code":9223372036854775808})",
           R"({"status_code":"200"})",
           "",
       }) {
    EXPECT_FALSE(decodeMessage(body).has_value()) << body;
  }
}

TEST(MessageInput, RoundTripsEveryField) {
  message all;
  all.Type = "request";
  all.RequestID = "id<&>";
  all.AgentID = "agent";
  all.Subdomain = "demo";
  all.Token = "tok";
  all.Method = "POST";
  all.Path = "/a b?c=d";
  all.Headers["Content-Type"] = {"application/json"};
  // The empty value in the middle must survive: leaving out empties applies to fields, not to
  // items of a header list.
  all.Headers["X-Multi"] = {"1", "", "3"};
  all.Body = "eyJ4IjoxfQ==";
  all.StatusCode = 9223372036854775807;
  all.Error = "line\nbreak \u00e9";
  auto back = decodeMessage(encodeMessage(all));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, all);
}

}  // namespace
}  // namespace vortlin
