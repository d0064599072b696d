#include "config/config_file.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "build_constants.h"
#include "config/config_json.h"
#include "json/reader.h"
#include "sys/files.h"

namespace vortlin {

namespace {

// Splits off a Windows volume ("C:" or "\\host\share") from `s`.
std::string takeWindowsVolume(std::string& s) {
  std::string volume;
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    volume = s.substr(0, 2);
    s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '\\' && s[1] == '\\' && s[2] != '\\') {
    const std::size_t hostEnd = s.find('\\', 2);
    const std::size_t shareEnd = hostEnd == std::string::npos ? std::string::npos : s.find('\\', hostEnd + 1);
    const std::size_t end = shareEnd == std::string::npos ? s.size() : shareEnd;
    volume = s.substr(0, end);
    s.erase(0, end);
  }
  return volume;
}

// Lexical cleaning: one separator between parts, "." dropped, ".." resolved.
std::string cleanPath(std::string s, bool windows) {
  const char sep = windows ? '\\' : '/';
  std::string volume;
  if (windows) {
    // Slashes are turned before the volume is taken, so "//host/share" is recognised as a share
    // too.
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    volume = takeWindowsVolume(s);
  }
  // Judged once the volume is gone: "C:\x" is rooted, "C:x" is relative to the drive's current
  // folder.
  const bool rooted = !s.empty() && s[0] == sep;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The end of the text counts as a last separator: start then becomes s.size() + 1, which ends
  // the loop.
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it. With none left to cancel, it is dropped under a root
      // and kept in a relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string defaultConfigPathFor(std::string_view programData, bool windows) {
  std::string base(programData);
  if (base.empty()) base = windows ? "C:\\ProgramData" : "/var/lib";
  const char sep = windows ? '\\' : '/';
  // Cleaning also absorbs a separator that programData may already end with, which would otherwise
  // be doubled.
  return cleanPath(base + sep + "VortlinLinks" + sep + "config.json", windows);
}

std::string defaultConfigPath() {
  const char* programData = std::getenv("ProgramData");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return defaultConfigPathFor(programData ? programData : "", sys::usesWindowsPaths());
}

Config defaultConfig() {
  Config config;
  config.Name = "VORTLIN - Desarrollo";
  config.AgentID = "vortlin-dev-01";
  config.Server = std::string(kDefaultGatewayHost) + ":7001";
  config.ServerName = std::string(kDefaultGatewayHost);
  config.Token = "";
  config.AdminListen = "127.0.0.1:7075";
  config.TLS = true;
  config.Tunnels.push_back(TunnelConfig{
      .Name = "Servicio principal",
      .Subdomain = "vortlin-dev",
      .LocalHost = "127.0.0.1",
      .LocalPort = 8080,
      .Enabled = true,
  });
  return config;
}

namespace {

// The file's text decoded over the defaults, checked as every start checks it.
Result<Config> decodeConfigFile(const std::string& data) {
  auto value = json::parse(data);
  if (!value) return fail(Error::wrap("invalid config: ", std::move(value.error())));
  Config config = defaultConfig();
  if (auto r = decodeConfig(*value, config); !r) return fail(Error::wrap("invalid config: ", std::move(r.error())));
  if (auto r = requireTunnels(config); !r) return fail(std::move(r.error()));
  return config;
}

}  // namespace

Result<Config> loadOrCreateConfig(const std::string& path) {
  sys::FileContent read = sys::readWholeFile(path);
  if (read.error) {
    if (!read.notFound) return fail(std::move(*read.error));
    Config config = defaultConfig();
    if (auto saved = saveConfig(path, config); !saved) return fail(std::move(saved.error()));
    return config;
  }
  return decodeConfigFile(read.data);
}

Result<Config> loadConfig(const std::string& path) {
  sys::FileContent read = sys::readWholeFile(path);
  if (read.error) return fail(std::move(*read.error));
  return decodeConfigFile(read.data);
}

std::string adminListenOf(const std::string& path) {
  const std::string fallback = defaultConfig().AdminListen;
  sys::FileContent read = sys::readWholeFile(path);
  if (read.error) return fallback;
  auto value = json::parse(read.data);
  if (!value) return fallback;
  Config config = defaultConfig();
  // There is no requireTunnels here: a file without tunnels, which loadOrCreateConfig refuses,
  // still yields its admin address.
  if (!decodeConfig(*value, config) || config.AdminListen.empty()) return fallback;
  return config.AdminListen;
}

Result<> requireTunnels(const Config& config) {
  if (config.Tunnels.empty()) return fail("config v0.4 requiere tunnels");
  return {};
}

Result<> saveConfig(const std::string& path, const Config& config) {
  // The folder is made only for SYSTEM and Administrators on Windows: the
  // file holds the device token in the clear, and ProgramData is readable by
  // every local user.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto r = sys::makeFolders(dir, 0750, sys::WindowsFolderAccess::AdminsOnly); !r) return r;
  auto replaced = sys::replaceOwnerOnlyFile(path, encodeConfigFile(config));
  if (!replaced) return fail(std::move(replaced.error()));
  // The new file is already in place at this point; a change of mode is only logged and does not
  // make the save fail.
  if (const auto& change = *replaced) {
    log::line("config file " + path + " was open to other users (mode " + change->before +
              "); saved owner-only (mode " + change->after + ")");
  }
  return {};
}

}  // namespace vortlin
