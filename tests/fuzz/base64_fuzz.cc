// Base64 decoding of arbitrary text: the wide path (32 characters per step)
// must give exactly what the byte-at-a-time path gives, the same bytes or
// the same refusal, and whatever decodes must survive an encode/decode round
// trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/base64_detail.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vortlin::base64::detail::DecodePath;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto scalar = vortlin::base64::detail::decodeUsing(text, DecodePath::scalar);
  const auto fastest = vortlin::base64::detail::decodeUsing(text, DecodePath::fastest);
  FUZZ_CHECK(scalar.has_value() == fastest.has_value());
  if (!scalar) {
    FUZZ_CHECK(scalar.error().message() == fastest.error().message());
    return 0;
  }
  FUZZ_CHECK(*scalar == *fastest);
  auto again = vortlin::base64::decode(vortlin::base64::encode(*scalar));
  FUZZ_CHECK(again.has_value() && *again == *scalar);
  return 0;
}
