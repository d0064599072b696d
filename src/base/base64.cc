#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/base64_detail.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vortlin::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kSkip = 0xfe;  // CR and LF
constexpr std::uint8_t kPad = 0xfd;   // '='

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Two output characters per 12 input bits: half the table look-ups and
// stores of a character-at-a-time encoder.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairTable();

#if defined(__x86_64__) && defined(__GNUC__)
#define VORTLIN_BASE64_AVX2 1
// 24 input bytes to 32 characters per step with AVX2 (the method of Muła and
// Lemire): the encoding of large bodies is the agent's main cost when it
// relays them, and this is about five times faster than the table loop.
// Returns how many input bytes it encoded (a multiple of 24); the caller
// encodes the rest. Reads up to 4 bytes beyond each group, never beyond `n`.
__attribute__((target("avx2"))) std::size_t encodeAVX2(char* dst, const unsigned char* src, std::size_t n) {
  // Each 128-bit lane holds 12 input bytes at positions 0..11; gather every
  // group of 3 bytes into a 32-bit word (bytes 1,0,2,1) ...
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // ... then move the four 6-bit fields of each word into its four bytes ...
  const __m256i maskA = _mm256_set1_epi32(0x0fc0fc00), mulA = _mm256_set1_epi32(0x04000040);
  const __m256i maskB = _mm256_set1_epi32(0x003f03f0), mulB = _mm256_set1_epi32(0x01000010);
  // ... and add the offset of each value's alphabet range: A-Z (+65),
  // a-z (+71), 0-9 (-4), '+' (-19) and '/' (-16).
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i fiftyOne = _mm256_set1_epi8(51), twentyFive = _mm256_set1_epi8(25);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), shuffle);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(in, maskA), mulA);
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(in, maskB), mulB);
    const __m256i values = _mm256_or_si256(a, b);
    __m256i range = _mm256_subs_epu8(values, fiftyOne);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, twentyFive));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 3 * 4), text);
  }
  return i;
}

// 32 characters to 24 bytes per step with AVX2 (the method of Muła and
// Lemire): replies carry their bodies in Base64, and the table loop below
// was a quarter of the development gateway's work for a 64 KiB reply.
// Decodes whole blocks of 32 alphabet characters and stops before the first
// block holding anything else (a line break, padding or an invalid byte),
// which the caller's table loop then handles byte by byte. Returns how many
// characters it decoded (a multiple of 32) and writes 24 bytes per block.
__attribute__((target("avx2"))) std::size_t decodeAVX2(char* dst, const unsigned char* src, std::size_t n) {
  // A character is in the alphabet exactly when the bit sets its low and its
  // high nibble select share no bit.
  const __m256i validLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b,
                       0x1a,  //
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i validHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10,  //
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // The value is the character plus an offset its high nibble selects: '+'
  // (+19), 0-9 (+4), A-Z (-65), a-z (-71); '/' shares its high nibble with
  // '+' and takes the entry before it (+16).
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f), slash = _mm256_set1_epi8('/');
  // Four 6-bit values become 24 bits of a 32-bit word (pairs first, then
  // pairs of pairs), its three bytes are put in text order, and the twelve
  // bytes of each 128-bit lane are moved together.
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140), wordWeights = _mm256_set1_epi32(0x00011000);
  const __m256i byteOrder = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                             2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i laneOrder = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_shuffle_epi8(validLo, _mm256_and_si256(text, nibble));
    const __m256i hi = _mm256_shuffle_epi8(validHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i offset = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hiNibbles));
    const __m256i values = _mm256_add_epi8(text, offset);
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairWeights), wordWeights);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, byteOrder), laneOrder);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(bytes, 1));
    dst += 24;
  }
  return i;
}

bool hasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Writes the Base64 of `data` to dst[0, encodedLength(data.size())).
void encodeInto(char* dst, std::string_view data) {
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t i = 0;
#ifdef VORTLIN_BASE64_AVX2
  if (n >= 28 && hasAVX2()) {
    i = encodeAVX2(dst, src, n);
    dst += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    std::memcpy(dst, kPairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kPairs[v & 4095].data(), 2);
    dst += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

// Decodes `text` into dst[0, text.size() / 4 * 3) (every four characters
// other than CR and LF give at most three bytes); returns how many bytes it
// wrote, or nothing when the text is invalid. With `wide`, runs of whole
// quanta go through decodeAVX2.
std::optional<std::size_t> decodeInto(char* dst, std::string_view text, [[maybe_unused]] bool wide) {
  char* const start = dst;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint8_t quad[4];
  int have = 0;
  bool ended = false;  // a padded quantum was seen: only CR/LF may follow
  while (i < n) {
    if (have == 0 && !ended) {
      // Between quanta: whole quanta of alphabet characters (no padding, no
      // line break) go the fast way, the common case.
#ifdef VORTLIN_BASE64_AVX2
      if (wide && n - i >= 32) {
        const std::size_t used = decodeAVX2(dst, src + i, n - i);
        i += used;
        dst += used / 4 * 3;
      }
#endif
      while (i + 4 <= n) {
        const std::uint8_t a = kDecode[src[i]], b = kDecode[src[i + 1]], c = kDecode[src[i + 2]],
                           d = kDecode[src[i + 3]];
        if ((a | b | c | d) >= 64) break;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[0] = static_cast<char>(v >> 16);
        dst[1] = static_cast<char>(v >> 8);
        dst[2] = static_cast<char>(v);
        dst += 3;
        i += 4;
      }
      if (i == n) break;
    }
    // A character of a quantum with a line break, padding or an error in it.
    const std::uint8_t d = kDecode[src[i++]];
    if (d == kSkip) continue;
    if (d == kInvalid || ended) return std::nullopt;
    quad[have++] = d;
    if (have < 4) continue;
    have = 0;
    if (quad[0] == kPad || quad[1] == kPad) return std::nullopt;
    if (quad[2] == kPad && quad[3] != kPad) return std::nullopt;
    // Unused low bits of the last quantum need not be zero (RFC 4648 3.5
    // leaves rejecting them to the decoder; common decoders accept them).
    *dst++ = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
    if (quad[2] != kPad) *dst++ = static_cast<char>(((quad[1] & 0x0f) << 4) | (quad[2] >> 2));
    if (quad[3] != kPad) *dst++ = static_cast<char>(((quad[2] & 0x03) << 6) | quad[3]);
    ended = quad[3] == kPad;
  }
  if (have != 0) return std::nullopt;
  return static_cast<std::size_t>(dst - start);
}

}  // namespace

void appendEncoded(std::string& out, std::string_view data) {
  const std::size_t start = out.size();
  const std::size_t total = start + encodedLength(data.size());
  // Every new byte is written by encodeInto: no zero fill first (for a large
  // body the fill cost about as much as the encoding).
  out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    encodeInto(buffer + start, data);
    return total;
  });
}

void StreamEncoder::append(std::string& out, std::string_view piece) {
  if (heldCount_ > 0) {
    // Complete the held group first; it may still not be whole.
    while (heldCount_ < 3 && !piece.empty()) {
      if (heldCount_ == 2) {
        const char group[3] = {static_cast<char>(held_[0]), static_cast<char>(held_[1]), piece.front()};
        appendEncoded(out, std::string_view(group, 3));
        heldCount_ = 0;
        piece.remove_prefix(1);
        break;
      }
      held_[heldCount_++] = static_cast<unsigned char>(piece.front());
      piece.remove_prefix(1);
    }
    if (heldCount_ > 0) return;
  }
  const std::size_t whole = piece.size() / 3 * 3;
  appendEncoded(out, piece.substr(0, whole));
  for (const char c : piece.substr(whole)) held_[heldCount_++] = static_cast<unsigned char>(c);
}

void StreamEncoder::finish(std::string& out) {
  appendEncoded(out, std::string_view(reinterpret_cast<const char*>(held_), heldCount_));
  heldCount_ = 0;
}

namespace detail {

bool wideDecodeAvailable() {
#ifdef VORTLIN_BASE64_AVX2
  return hasAVX2();
#else
  return false;
#endif
}

Result<std::string> decodeUsing(std::string_view text, DecodePath path) {
  const bool wide = path == DecodePath::fastest && wideDecodeAvailable();
  std::optional<std::size_t> written;
  std::string out;
  // Every byte kept is written by decodeInto: no zero fill first.
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* buffer, std::size_t) {
    written = decodeInto(buffer, text, wide);
    return written.value_or(0);
  });
  if (!written) return fail("illegal base64 data");
  return out;
}

}  // namespace detail

Result<std::string> decode(std::string_view text) { return detail::decodeUsing(text, detail::DecodePath::fastest); }

}  // namespace vortlin::base64
