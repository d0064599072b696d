/*
 * Checks JSON output at two levels: the quoting of a single string, and whole documents built by
 * the writer's begin, key, value and end calls. Quoting is compared with literal text and also
 * read back through the parser. One sample document is written in both styles, so the compact and
 * pretty tests differ in layout alone.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/reader.h"

namespace vortlin::json {
namespace {

std::string quotedJson(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

TEST(JsonQuote, EscapesHtmlSafelyAndReplacesInvalidUtf8) {
  struct Case {
    std::string_view name;
    // A std::string, because the control case holds a NUL: it passes its length, where a bare
    // literal would end at the first byte.
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"slash stays", "a/b", R"("a/b")"},
      {"html", "<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"other non-ascii",
       "\xC3\xB1"
       "and\xF0\x9F\x98\x80",
       "\"\xC3\xB1"
       "and\xF0\x9F\x98\x80\""},
      {"stray byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "a\xC3", R"("a\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotedJson(c.text), c.json);
  }
}

TEST(JsonQuote, WhatItWritesReadsBackAsTheSameText) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80";
  auto back = parse(quotedJson(all));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->text, all);
}

// Inside an object each value follows its own key call; array elements have none. A change here
// must be matched in both expected texts below.
void writeSample(Writer& w) {
  w.beginObject();
  w.key("s");
  w.string("a<b");
  w.key("n");
  // The magnitude of this value does not fit in an int64_t, so code that negates first and then
  // prints digits would overflow.
  w.integer(INT64_MIN);
  w.key("t");
  w.boolean(true);
  w.key("f");
  w.boolean(false);
  w.key("z");
  w.null();
  w.key("list");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.key("k");
  w.preEscapedString("QUJD");
  w.endObject();
  // An empty array as the last element shows that the pretty style keeps it as [] on one line.
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.endObject();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  std::string out;
  Writer w(out);
  writeSample(w);
  EXPECT_EQ(out, R"({"s":"a\u003cb","n":-9223372036854775808,"t":true,"f":false,"z":null,)"
                 R"("list":[1,{"k":"QUJD"},[]],"empty":{}})");
}

TEST(JsonWriter, PrettyIndentsByTwoBlanksWithoutAFinalLineFeed) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  writeSample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"s\": \"a\\u003cb\",\n"
            "  \"n\": -9223372036854775808,\n"
            "  \"t\": true,\n"
            "  \"f\": false,\n"
            "  \"z\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"QUJD\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(JsonWriter, AppendsToWhatTheBufferHolds) {
  std::string out = "prefix:";
  Writer w(out);
  w.beginArray();
  w.string("x");
  w.endArray();
  EXPECT_EQ(out, R"(prefix:["x"])");
  EXPECT_EQ(&w.out(), &out);
}

TEST(JsonWriter, WritesTopLevelScalars) {
  std::string out;
  Writer(out).integer(42);
  EXPECT_EQ(out, "42");
  // The writer appends, so without this the 42 would still stand before the next result.
  out.clear();
  Writer(out, Writer::Style::Pretty).string("&");
  EXPECT_EQ(out, R"("\u0026")");
}

}  // namespace
}  // namespace vortlin::json
