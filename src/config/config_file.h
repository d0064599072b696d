// The configuration file: its default location and content, loading (decoded
// over the defaults) and saving. Saving replaces the file atomically (a
// temporary file in the same folder, flushed, then renamed over the old one) so
// a crash or a full disk never leaves a half-written configuration.
// Saves of the same path must be serialised by the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace vortlin {

// $ProgramData (or the platform default) / VortlinLinks / config.json.
std::string defaultConfigPath();
// The same rule for a given value of ProgramData ("" when unset) and platform:
// Windows falls back to "C:\ProgramData" and joins with "\", other systems
// fall back to "/var/lib" and join with "/". Doubled separators are cleaned.
std::string defaultConfigPathFor(std::string_view programData, bool windows);

// A fresh default configuration with its one default tunnel.
Config defaultConfig();

// Reads the file, or creates it with the defaults when it (or its folder) is
// missing. A file that cannot be read, decoded or created gives no record at
// all, so no caller can run on a half-read or unsaved one. See the error texts
// "invalid config: ..." and "config v0.4 requiere tunnels" (from requireTunnels).
Result<Config> loadOrCreateConfig(const std::string& path);

// Reads and decodes the file as loadOrCreateConfig does, without creating
// anything: a missing file is an error too ("open PATH: ...").
Result<Config> loadConfig(const std::string& path);

// The admin address in the file at `path`, read without creating or changing
// anything; the default address when the file or the value cannot be read.
std::string adminListenOf(const std::string& path);

// The loader refuses a configuration without tunnels ("config v0.4 requiere
// tunnels"). Whoever saves a configuration checks it with this too, so that no
// save leaves a file the next start refuses.
Result<> requireTunnels(const Config& config);

// Writes `config` in the file's written form. The folder is created (0750)
// when missing; a new file gets 0600, an existing file keeps its permissions
// except that access for group and others is removed (and logged), since the
// file holds the device token.
Result<> saveConfig(const std::string& path, const Config& config);

}  // namespace vortlin
