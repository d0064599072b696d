// JSON forms of the configuration records, shared by the configuration file
// and the admin API.
#pragma once

#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "json/value.h"
#include "json/writer.h"

namespace vortlin {

// Writes every field of the tunnel, in record order.
void writeTunnel(json::Writer& w, const TunnelConfig& tunnel);
// Writes the list, or null when isNull.
void writeTunnelList(json::Writer& w, const std::vector<TunnelConfig>& tunnels, bool isNull);

// Decodes a tunnel object over `tunnel` (null leaves it as it was).
Result<> decodeTunnel(const json::Value& v, TunnelConfig& tunnel);
// Decodes a "tunnels" value onto `list`: null empties the list and sets isNull;
// an array's entry i is decoded over list[i] when it exists, else over an empty
// tunnel; the list ends with exactly the array's length.
Result<> decodeTunnelList(const json::Value& v, std::vector<TunnelConfig>& list, bool& isNull);

// Decodes a whole configuration object over `config` (top-level null changes nothing).
Result<> decodeConfig(const json::Value& v, Config& config);
// The configuration file's written form: pretty, every key, no final line feed.
std::string encodeConfigFile(const Config& config);

}  // namespace vortlin
