#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/base64_detail.h"

namespace vortlin {
namespace {

TEST(Base64, EncodesWithPaddingAndAppends) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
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
      {"abc", false, ""},  // not a multiple of four
      {"Zg", false, ""},   // padding missing
      {"Zg=", false, ""},
      {"Z===", false, ""},  // too much padding
      {"=Zg=", false, ""},
      {"Zg==Zg==", false, ""},   // data after padding
      {"Zm9v YmFy", false, ""},  // space is not skipped
      {"Zm9v\tYmFy", false, ""},
      {"Zm9-", false, ""},  // URL alphabet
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

// The decoder written the plainest way, to hold both paths to: line breaks
// dropped first, then padding only at the very end, then six bits per
// character.
std::optional<std::string> referenceDecode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chars;
  for (const char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string_view data = chars;
  if (data.ends_with("==")) {
    data.remove_suffix(2);
  } else if (data.ends_with("=")) {
    data.remove_suffix(1);
  }
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : data) {
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count));
    }
  }
  return out;
}

// Decodes along both paths, checks that they agree with each other and with
// the reference, and returns the result.
std::optional<std::string> decodeBothWays(std::string_view text) {
  using base64::detail::DecodePath;
  const auto scalar = base64::detail::decodeUsing(text, DecodePath::scalar);
  const auto fastest = base64::detail::decodeUsing(text, DecodePath::fastest);
  const auto reference = referenceDecode(text);
  EXPECT_EQ(scalar.has_value(), reference.has_value()) << "scalar path, input: " << text;
  EXPECT_EQ(fastest.has_value(), reference.has_value()) << "fastest path, input: " << text;
  if (scalar && reference) {
    EXPECT_EQ(*scalar, *reference) << "scalar path, input: " << text;
  }
  if (fastest && reference) {
    EXPECT_EQ(*fastest, *reference) << "fastest path, input: " << text;
  }
  for (const auto* r : {&scalar, &fastest}) {
    if (!r->has_value()) {
      EXPECT_EQ(r->error().message(), "illegal base64 data");
    }
  }
  if (!fastest) return std::nullopt;
  return *fastest;
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The wide path decodes 32 characters at a time: a line break, a padding
// character or an invalid byte at every position of the first blocks, and
// lengths around the block edges, must give what the byte-at-a-time path
// gives.
TEST(Base64, DecodesAlikeAtEveryPositionOfTheWideBlocks) {
  std::mt19937 rng(7);
  const std::string data = randomBytes(rng, 72);
  const std::string text = base64::encode(data);  // 96 characters: three blocks
  ASSERT_EQ(text.size(), 96u);

  using Expected = std::optional<std::string>;
  const auto same = [&](std::size_t) { return Expected(data); };
  const auto refused = [](std::size_t) { return Expected(); };
  struct Case {
    const char* what;
    std::string put;  // inserted before position p, or written over the characters from p
    bool overwrite;
    std::function<Expected(std::size_t p)> expected;
  } cases[] = {
      {"CR inserted", "\r", false, same},
      {"LF inserted", "\n", false, same},
      {"CR LF inserted", "\r\n", false, same},
      {"space inserted", " ", false, refused},
      {"padding inserted", "=", false, refused},
      {"padded quantum inserted", "AA==", false, refused},
      {"CR over a character", "\r", true, refused},
      // Only the last character may be padding, and only the last two a pair.
      {"padding over a character", "=", true,
       [&](std::size_t p) { return p == 95 ? Expected(data.substr(0, 71)) : Expected(); }},
      {"padding pair over characters", "==", true,
       [&](std::size_t p) { return p == 94 ? Expected(data.substr(0, 70)) : Expected(); }},
  };
  for (const auto& c : cases) {
    for (std::size_t p = 0; p < text.size(); ++p) {
      std::string v = text;
      if (c.overwrite) {
        v.replace(p, c.put.size(), c.put);
      } else {
        v.insert(p, c.put);
      }
      EXPECT_EQ(decodeBothWays(v), c.expected(p)) << c.what << " at " << p;
    }
  }
  // Every byte outside the alphabet, line breaks and padding, at every position.
  int invalidBytes = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (referenceDecode(std::string(4, c)) || c == '\r' || c == '\n' || c == '=') continue;
    ++invalidBytes;
    for (std::size_t p = 0; p < text.size(); ++p) {
      std::string v = text;
      v[p] = c;
      ASSERT_FALSE(decodeBothWays(v).has_value()) << "byte " << b << " at " << p;
    }
  }
  EXPECT_EQ(invalidBytes, 256 - 64 - 3);

  // Every length from a few characters to past three blocks, ending in each
  // kind of quantum (no padding, "x=", "=="), with and without a line break
  // after the padding, and cut short by one to three characters. Each text
  // is followed in memory by more alphabet characters, which must not be
  // read.
  for (std::size_t n = 0; n <= 80; ++n) {
    const std::string bytes = randomBytes(rng, n);
    for (const std::string& ending : {std::string(), std::string("\r\n")}) {
      const std::string whole = base64::encode(bytes) + ending;
      const std::string memory = whole + std::string(64, 'A');
      const std::string_view text(memory.data(), whole.size());
      const auto r = decodeBothWays(text);
      ASSERT_TRUE(r.has_value()) << n;
      EXPECT_EQ(*r, bytes) << n;
      for (std::size_t cut = 1; cut <= 3 && cut <= whole.size() && ending.empty(); ++cut) {
        EXPECT_FALSE(decodeBothWays(text.substr(0, text.size() - cut)).has_value()) << n;
      }
    }
  }
}

// Random texts, mostly valid, some with line breaks, padding, invalid bytes
// or characters left out: both paths and the reference agree on each.
TEST(Base64, BothDecodePathsAgreeOnRandomTexts) {
  if (!base64::detail::wideDecodeAvailable()) {
    std::printf("this processor has no AVX2: the fastest path is the scalar one here\n");
  }
  std::mt19937 rng(2026);
  const std::string_view specials = "\r\n=\r\n= -_\x80";
  int decoded = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = base64::encode(randomBytes(rng, rng() % 400));
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text.insert(at, 1, specials[rng() % specials.size()]); break;
        case 1: text[at] = specials[rng() % specials.size()]; break;
        case 2: text[at] = static_cast<char>(rng()); break;
        default: text.erase(at, 1); break;
      }
    }
    (decodeBothWays(text) ? decoded : refused)++;
    if (::testing::Test::HasFailure()) break;
  }
  // Both outcomes were exercised many times.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(refused, 1000);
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
