#include "json/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vortlin::json {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(JsonParse, ClassifiesEveryKindOfValue) {
  struct Case {
    std::string_view text;
    Kind kind;
    // Compared only in Int64 rows; the other rows leave it at zero.
    std::int64_t integer = 0;
  };
  // The kind follows the spelling, not the value: "1.0" and "1e2" are Fraction although they are
  // whole numbers. An integer is Int64 as long as it fits, so 9223372036854775807 is one and the
  // next higher number is BigInteger. "1e400" is beyond the range of a double and still accepted.
  const Case cases[] = {
      {"null", Kind::Null},
      {"true", Kind::Bool},
      {"false", Kind::Bool},
      {"0", Kind::Int64, 0},
      {"-0", Kind::Int64, 0},
      {"42", Kind::Int64, 42},
      {"9223372036854775807", Kind::Int64, INT64_MAX},
      {"-9223372036854775808", Kind::Int64, INT64_MIN},
      {"9223372036854775808", Kind::BigInteger},
      {"-9223372036854775809", Kind::BigInteger},
      {"18446744073709551616", Kind::BigInteger},
      {"123456789012345678901234567890", Kind::BigInteger},
      {"1.0", Kind::Fraction},
      {"1e2", Kind::Fraction},
      {"1E+2", Kind::Fraction},
      {"-0.5", Kind::Fraction},
      {"1e400", Kind::Fraction},
      {"\"x\"", Kind::String},
      {"[]", Kind::Array},
      {"{}", Kind::Object},
      {" \t\r\n{}\n ", Kind::Object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->kind, c.kind);
    if (c.kind == Kind::Int64) {
      EXPECT_EQ(v->integer, c.integer);
    }
    if (c.kind == Kind::Bool) {
      EXPECT_EQ(v->boolean, c.text == "true");
    }
    // These numbers keep their source text, so no digit is lost and an error message can quote
    // them.
    if (c.kind == Kind::BigInteger || c.kind == Kind::Fraction) {
      EXPECT_EQ(v->text, c.text);
    }
  }
}

TEST(JsonParse, RefusesAnythingButExactlyOneValue) {
  const std::string_view cases[] = {
      "",
      "   \n",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "\xEF\xBB\xBFnull",
      "{} {}",
      "{}x",
      "null null",
      "[1,2",
      "{\"a\":}",
      "{\"a\" 1}",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "nul",
      "'x'",
      "/* comment */ {}",
      "NaN",
      "\"unterminated",
      "\"tab\there\"",  // raw control character inside a string
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_FALSE(v.error().message().empty());
  }
}

// The first two cases fix only the telling part of the message; for empty input the whole text is
// fixed.
TEST(JsonParse, NamesTheByteOrderMarkAndTrailingData) {
  auto bom = parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.has_value());
  EXPECT_NE(bom.error().message().find("byte-order mark"), std::string::npos);

  auto trailing = parse("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().message().find("after top-level value"), std::string::npos);

  auto empty = parse("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
}

TEST(JsonParseFirst, ReadsTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::size_t size;  // members or items of the first value
  };
  // What follows the first value may be broken or even touch it, as in {"a":1}garbage, because it
  // is not parsed.
  const Case cases[] = {
      {"{} {}", Kind::Object, 0},
      {"{\"a\":1}garbage", Kind::Object, 1},
      {"[1,2] [", Kind::Array, 2},
      {"null trailing", Kind::Null, 0},
      {"  {\"a\":1,\"b\":2}\n\n{\"c\":", Kind::Object, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parseFirst(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->kind, c.kind);
    // A null has neither items nor members, so its expected size is 0.
    EXPECT_EQ(c.kind == Kind::Array ? v->items.size() : v->members.size(), c.size);
  }
}

TEST(JsonParseFirst, TakesANumberAtTheVeryEndAsComplete) {
  // A number has no closing character, so its end shows only at the next byte or at the end of the
  // input. The end must count as a finish here, not as a cut-off value.
  auto whole = parseFirst("123");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->integer, 123);

  auto followed = parseFirst("12 34");
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->integer, 12);
}

TEST(JsonParseFirst, StillRefusesAnIncompleteOrMarkedValue) {
  // Ignoring the rest does not relax the first value itself, and nothing but whitespace may be
  // skipped to reach it: "x{}" fails although an object follows.
  for (std::string_view text : {"", "[1,", "{\"a\"", "\xEF\xBB\xBF{}", "x{}"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(parseFirst(text).has_value());
  }
}

TEST(JsonParse, KeepsMembersInDocumentOrderWithDuplicates) {
  // Both "b" entries stay, giving three members and not two; which duplicate wins is up to the
  // code that walks the list.
  auto v = parse(R"({"b":1,"a":{"x":[true,null,"s"]},"b":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[0].value.integer, 1);
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->members[2].value.integer, 3);

  const Value& inner = v->members[1].value;
  ASSERT_EQ(inner.kind, Kind::Object);
  ASSERT_EQ(inner.members.size(), 1u);
  const Value& list = inner.members[0].value;
  ASSERT_EQ(list.kind, Kind::Array);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0].kind, Kind::Bool);
  EXPECT_TRUE(list.items[0].boolean);
  EXPECT_EQ(list.items[1].kind, Kind::Null);
  EXPECT_EQ(list.items[2].text, "s");
}

TEST(JsonParse, UnescapesStringsAndReplacesInvalidUtf8) {
  struct Case {
    std::string_view json;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\nb\t\"\\\/")", "a\nb\t\"\\/"},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},  // valid UTF-8 stays
      {"\"a\xFF"
       "b\"",
       "a" + kReplacement + "b"},                                                           // stray byte
      {"\"\xC3\"", kReplacement},                                                           // truncated sequence
      {"\"\xC0\xAF\"", kReplacement + kReplacement},                                        // overlong form
      {"\"\xED\xA0\x80\"", kReplacement + kReplacement + kReplacement},                     // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", kReplacement + kReplacement + kReplacement + kReplacement},  // above U+10FFFF
      {R"("\ud800")", kReplacement},                                                        // lone escaped surrogates
      {R"("\udc00x\ud800\u0041")", kReplacement + "x" + kReplacement + "A"},
      {R"("\\ud800")", "\\ud800"},  // escaped backslash, no escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    auto v = parse(c.json);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_EQ(v->kind, Kind::String);
    EXPECT_EQ(v->text, c.text);
  }
}

TEST(JsonParse, ReplacesInvalidUtf8InKeys) {
  // Keys get the same repair as string values, so a lookup has to use the repaired name.
  auto v = parse("{\"k\xFF\":1}");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 1u);
  EXPECT_EQ(v->members[0].key, "k" + kReplacement);
}

TEST(JsonParse, AcceptsNestingUpTo1000AndRefusesDeeper) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto v = parse(nested(1000));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->items.size(), 1u);

  EXPECT_FALSE(parse(nested(1001)).has_value());
  EXPECT_FALSE(parse(nested(100000)).has_value());
}

TEST(JsonEqualFold, ComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"agent_id", "agent_id", true},
      {"agent_id", "AGENT_ID", true},
      {"Agent_ID", "agent_id", true},
      {"", "", true},
      {"k", "\xE2\x84\xAA", true},  // KELVIN SIGN
      {"KEY",
       "\xE2\x84\xAA"
       "ey",
       true},
      {"s", "\xC5\xBF", true},             // LONG S
      {"\xC3\xA9", "\xC3\x89", true},      // é É
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß ẞ
      {"\xCF\x83", "\xCE\xA3", true},      // σ Σ
      {"\xCF\x82", "\xCE\xA3", true},      // ς Σ
      {"\xD0\xB6", "\xD0\x96", true},      // ж Ж
      {"\xD1\x91", "\xD0\x81", true},      // ё Ё
      {"\xC3\xA5", "\xE2\x84\xAB", true},  // å ANGSTROM SIGN
      {"i", "\xC4\xB0", false},            // İ does not fold to i
      {"I", "\xC4\xB1", false},            // nor ı to I
      {"a", "b", false},
      {"ab", "a", false},
      {"a", "ab", false},
      {"agent-id", "agent_id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

TEST(JsonForEachField, PrefersAnExactKeyAndIgnoresUnknownOnes) {
  auto v = parse(R"({"NAME":"fold","Name":"exact","other":1,"name":"exact2"})");
  ASSERT_TRUE(v.has_value());
  constexpr std::array<std::string_view, 2> keys = {"name", "Name"};
  std::vector<std::pair<std::size_t, std::string>> seen;
  auto r = forEachField(*v, keys, [&](std::size_t i, const Value& field) -> Result<> {
    seen.emplace_back(i, field.text);
    return {};
  });
  ASSERT_TRUE(r.has_value());
  const std::vector<std::pair<std::size_t, std::string>> expected = {{0, "fold"}, {1, "exact"}, {0, "exact2"}};
  EXPECT_EQ(seen, expected);
}

TEST(JsonForEachField, StopsAtTheFirstError) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  constexpr std::array<std::string_view, 2> keys = {"a", "b"};
  int calls = 0;
  // The first "a" passes as call 1 and "b" fails as call 2. The second "a" is never visited, which
  // is why calls ends at 2, and the callback's error comes back unchanged.
  auto r = forEachField(*v, keys, [&](std::size_t i, const Value&) -> Result<> {
    ++calls;
    if (i == 1) return fail("stop at b");
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stop at b");
  EXPECT_EQ(calls, 2);
}

TEST(JsonDecoders, NullLeavesTheFieldAndWrongKindsAreErrors) {
  auto doc = parse(R"([null,"s",true,7,9223372036854775808,1.5,[],{}])");
  ASSERT_TRUE(doc.has_value());
  const Value& null = doc->items[0];
  const Value& str = doc->items[1];
  const Value& boolean = doc->items[2];
  const Value& integer = doc->items[3];
  const Value& big = doc->items[4];
  const Value& fraction = doc->items[5];
  const Value& array = doc->items[6];
  const Value& object = doc->items[7];

  std::string text = "kept";
  EXPECT_TRUE(decodeText(null, "name", text).has_value());
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(decodeText(str, "name", text).has_value());
  EXPECT_EQ(text, "s");

  bool flag = true;
  EXPECT_TRUE(decodeBool(null, "tls", flag).has_value());
  EXPECT_TRUE(flag);
  EXPECT_TRUE(decodeBool(boolean, "tls", flag).has_value());
  EXPECT_TRUE(flag);

  std::int64_t number = 5;
  EXPECT_TRUE(decodeInt64(null, "local_port", number).has_value());
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(decodeInt64(integer, "local_port", number).has_value());
  EXPECT_EQ(number, 7);

  struct Wrong {
    const Value* value;
    int decoder;  // 0 text, 1 bool, 2 int64
    std::string message;
  };
  const Wrong wrong[] = {
      {&integer, 0, "json: cannot unmarshal number into field name of type string"},
      {&boolean, 0, "json: cannot unmarshal bool into field name of type string"},
      {&object, 0, "json: cannot unmarshal object into field name of type string"},
      {&str, 1, "json: cannot unmarshal string into field tls of type bool"},
      {&integer, 1, "json: cannot unmarshal number into field tls of type bool"},
      {&str, 2, "json: cannot unmarshal string into field local_port of type int64"},
      {&big, 2, "json: cannot unmarshal number 9223372036854775808 into field local_port of type int64"},
      {&fraction, 2, "json: cannot unmarshal number 1.5 into field local_port of type int64"},
      {&array, 2, "json: cannot unmarshal array into field local_port of type int64"},
  };
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.message);
    std::string t = "kept";
    bool b = true;
    std::int64_t n = 5;
    Result<> r = w.decoder == 0   ? decodeText(*w.value, "name", t)
                 : w.decoder == 1 ? decodeBool(*w.value, "tls", b)
                                  : decodeInt64(*w.value, "local_port", n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), w.message);
    EXPECT_EQ(t, "kept");
    EXPECT_TRUE(b);
    EXPECT_EQ(n, 5);
  }
}

}  // namespace
}  // namespace vortlin::json
