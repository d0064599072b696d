// Configuration file decoding: arbitrary file text decoded over the defaults
// as a load does. A decoded configuration must come back unchanged from its
// written form, and validation and the derived addresses must hold up for
// whatever the file held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "fuzz_check.h"
#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vortlin::json::parse(text);
  if (!value) return 0;
  vortlin::Config config = vortlin::defaultConfig();
  if (!vortlin::decodeConfig(*value, config)) return 0;

  const std::string written = vortlin::encodeConfigFile(config);
  auto reread = vortlin::json::parse(written);
  FUZZ_CHECK(reread.has_value());
  vortlin::Config again = vortlin::defaultConfig();
  FUZZ_CHECK(vortlin::decodeConfig(*reread, again).has_value());
  FUZZ_CHECK(again == config);
  FUZZ_CHECK(vortlin::encodeConfigFile(again) == written);

  if (auto valid = vortlin::validate(config); !valid) FUZZ_CHECK(!valid.error().message().empty());
  for (const vortlin::TunnelConfig& tunnel : config.Tunnels) {
    (void)vortlin::validate(tunnel);
    (void)vortlin::localURL(tunnel);
    (void)vortlin::publicURL(tunnel);
  }
  return 0;
}
