// The gateway wire format: a frame is a 4-byte big-endian length followed by
// that many bytes of JSON holding one `message` (link/message.h). Valid
// lengths are 1 to kMaxFrameSize inclusive, in both directions. The codec is
// link/frame.h; this header holds only what every reader and writer of the
// format must agree on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortlin {

inline constexpr std::size_t kFrameLengthBytes = 4;
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;  // 0x1000000

// The length field at `field`. REQUIRES: kFrameLengthBytes readable bytes.
inline std::uint32_t readFrameLength(const char* field) noexcept {
  const auto byte = [field](int i) { return std::uint32_t{static_cast<unsigned char>(field[i])}; };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// Writes `n` as a length field at `field`. REQUIRES: kFrameLengthBytes
// writable bytes.
inline void writeFrameLength(char* field, std::uint32_t n) noexcept {
  field[0] = static_cast<char>(n >> 24);
  field[1] = static_cast<char>(n >> 16);
  field[2] = static_cast<char>(n >> 8);
  field[3] = static_cast<char>(n);
}

}  // namespace vortlin
