#include "base/base64.h"

#include <gtest/gtest.h>

namespace vortlin {
namespace {

TEST(Base64, EncodesWithPaddingAndAppends) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.in), c.out) << c.in;
    std::string buffer = "prefix:";
    base64::appendEncoded(buffer, c.in);
    EXPECT_EQ(buffer, "prefix:" + c.out);
    EXPECT_EQ(base64::encodedLength(c.in.size()), c.out.size());
  }
}

TEST(Base64, DecodesStrictlyAndSkipsLineBreaks) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"Zm9vYmFy", true, "foobar"},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v\r\nYmFy\n", true, "foobar"},
      {"Zg=\r\n=", true, "f"},
      {"+/+/", true, std::string("\xfb\xff\xbf", 3)},
      {"abc", false, ""},         // not a multiple of four
      {"Zg", false, ""},          // padding missing
      {"Zg=", false, ""},
      {"Z===", false, ""},        // too much padding
      {"=Zg=", false, ""},
      {"Zg==Zg==", false, ""},    // data after padding
      {"Zm9v YmFy", false, ""},   // space is not skipped
      {"Zm9v\tYmFy", false, ""},
      {"Zm9-", false, ""},        // URL alphabet
      {"Zm9_", false, ""},
      {"Zm=v", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << "input: " << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << "input: " << c.in;
    }
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    auto back = base64::decode(base64::encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, part);
  }
}

// The fast paths (wide steps for long inputs) against a plain
// six-bits-at-a-time encoder, for every length up to a few steps and every
// byte value in every position.
TEST(Base64, MatchesAPlainEncoderAtEveryLength) {
  const auto plain = [](std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t bits = 0, count = 0;
    for (const unsigned char c : in) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) {
        count -= 6;
        out.push_back(kAlphabet[(bits >> count) & 63]);
      }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  std::string data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 4096; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  for (std::size_t n = 0; n <= 200; ++n) {
    ASSERT_EQ(base64::encode(std::string_view(data).substr(0, n)), plain(std::string_view(data).substr(0, n))) << n;
  }
  ASSERT_EQ(base64::encode(data), plain(data));
  std::string everyByte;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b + round));
  }
  EXPECT_EQ(base64::encode(everyByte), plain(everyByte));
}

// Every way of cutting a text into two or three pieces encodes like the whole.
TEST(Base64, StreamedPiecesEncodeLikeTheWhole) {
  const std::string text = "0123456789abcdefg";
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); ++b) {
      std::string out = "keep:";
      base64::StreamEncoder encoder;
      encoder.append(out, std::string_view(text).substr(0, a));
      encoder.append(out, std::string_view(text).substr(a, b - a));
      encoder.append(out, std::string_view(text).substr(b));
      encoder.finish(out);
      EXPECT_EQ(out, "keep:" + base64::encode(text)) << a << "," << b;
    }
  }
  std::string one;
  base64::StreamEncoder single;
  for (const char c : std::string("ab")) single.append(one, std::string_view(&c, 1));
  single.finish(one);
  EXPECT_EQ(one, "YWI=");
}

}  // namespace
}  // namespace vortlin
