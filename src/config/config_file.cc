#include "config/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "build_constants.h"
#include "config/config_json.h"
#include "json/reader.h"

#ifdef _WIN32
#include <fstream>
#include <iterator>

#include "host/win32/private_folder.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vortlin {

namespace {

// Splits off a Windows volume ("C:" or "\\host\share") from `s`.
std::string takeWindowsVolume(std::string& s) {
  std::string volume;
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    volume = s.substr(0, 2);
    s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '\\' && s[1] == '\\' && s[2] != '\\') {
    const std::size_t hostEnd = s.find('\\', 2);
    const std::size_t shareEnd =
        hostEnd == std::string::npos ? std::string::npos : s.find('\\', hostEnd + 1);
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
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    volume = takeWindowsVolume(s);
  }
  const bool rooted = !s.empty() && s[0] == sep;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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

// The system's text for `err`, lower-cased at its start the way the rest of
// the program's error texts read ("permission denied").
std::string reasonText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return reason;
}

// "op path: reason".
Error systemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + reasonText(err));
}

struct ReadOutcome {
  std::string data;
  std::optional<Error> error;
  bool notFound = false;
};

#ifdef _WIN32

ReadOutcome readWholeFile(const std::string& path) {
  ReadOutcome out;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    out.notFound = true;
    out.error = systemError("open", path, ENOENT);
    return out;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    out.error = systemError("read", path, EISDIR);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = Error("open " + path + ": access denied");
    return out;
  }
  out.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) out.error = Error("read " + path + ": read failed");
  return out;
}

Result<> makeFolders(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != std::filesystem::path(dir)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("mkdir " + parent.string() + ": " + ec.message());
  }
  // The configuration holds the device token in the clear, and ProgramData
  // is readable by every local user: only SYSTEM and Administrators get in.
  if (auto r = win32::createPrivateFolder(dir); !r) {
    if (std::filesystem::is_directory(dir, ec)) return {};  // made by someone else meanwhile
    return r;
  }
  return {};
}

Result<> replaceFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("open " + temp + ": cannot create file");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return fail("write " + temp + ": write failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);  // MoveFileExW with MOVEFILE_REPLACE_EXISTING
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("rename " + temp + " " + path + ": " + ec.message());
  }
  return {};
}

#else

ReadOutcome readWholeFile(const std::string& path) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    out.notFound = err == ENOENT;
    out.error = systemError("open", path, err);
    return out;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = systemError("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return out;
}

// Creates `dir` and its missing parents with permission bits 0750.
Result<> makeFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = makeFolders(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0750) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, err));
  }
  return {};
}

// "0644".
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

Result<> writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(reasonText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Replaces the file at `path` with `bytes` so that a reader (or a crash) sees
// either the old content or the new one, never a mixture or a truncated file.
Result<> replaceFile(const std::string& path, const std::string& bytes) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link points to, not the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(systemError("open", path, EISDIR));

  const std::filesystem::path targetPath(target);
  std::string dir = targetPath.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string temp = (targetPath.parent_path() / ("." + targetPath.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", temp, errno));

  const auto abandon = [&](Error error) -> Result<> {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (exists) {
    // Keep the old file's permission bits and, where allowed, its owner; but
    // the file holds the device token, so access for group and others goes.
    mode_t mode = st.st_mode & 07777;
    if ((mode & 077) != 0) {
      const mode_t tightened = mode & 0700;
      log::line("config file " + path + " was open to other users (mode " + octalMode(mode) +
                "); saved owner-only (mode " + octalMode(tightened) + ")");
      mode = tightened;
    }
    if (::fchmod(fd, mode) != 0) return abandon(systemError("chmod", temp, errno));
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
  } else if (::fchmod(fd, 0600) != 0) {
    return abandon(systemError("chmod", temp, errno));
  }
  if (auto r = writeAll(fd, bytes); !r) {
    return abandon(Error("write " + temp + ": " + r.error().message()));
  }
  if (::fsync(fd) != 0) return abandon(systemError("sync", temp, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(systemError("close", temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(Error("rename " + temp + " " + target + ": " + reasonText(err)));
  }
  // Make the rename itself durable; not every file system can sync a folder.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

#endif

}  // namespace

std::string defaultConfigPathFor(std::string_view programData, bool windows) {
  std::string base(programData);
  if (base.empty()) base = windows ? "C:\\ProgramData" : "/var/lib";
  const char sep = windows ? '\\' : '/';
  return cleanPath(base + sep + "VortlinLinks" + sep + "config.json", windows);
}

std::string defaultConfigPath() {
  const char* programData = std::getenv("ProgramData");
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  return defaultConfigPathFor(programData ? programData : "", windows);
}

Config defaultConfig() {
  Config config;
  config.Name = "VORTLIN - Desarrollo";
  config.AgentID = "vortlin-dev-01";
  config.Server = std::string(defaultGatewayHost) + ":7001";
  config.ServerName = std::string(defaultGatewayHost);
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

LoadedConfig loadOrCreateConfig(const std::string& path) {
  ReadOutcome read = readWholeFile(path);
  if (read.error) {
    if (!read.notFound) return {Config{}, std::move(read.error)};
    Config config = defaultConfig();
    auto saved = saveConfig(path, config);
    if (!saved) return {std::move(config), std::move(saved.error())};
    return {std::move(config), std::nullopt};
  }
  auto value = json::parse(read.data);
  if (!value) return {Config{}, Error::wrap("invalid config: ", std::move(value.error()))};
  Config config = defaultConfig();
  if (auto r = decodeConfig(*value, config); !r) {
    return {Config{}, Error::wrap("invalid config: ", std::move(r.error()))};
  }
  if (auto r = requireTunnels(config); !r) return {Config{}, std::move(r.error())};
  return {std::move(config), std::nullopt};
}

std::string adminListenOf(const std::string& path) {
  const std::string fallback = defaultConfig().AdminListen;
  ReadOutcome read = readWholeFile(path);
  if (read.error) return fallback;
  auto value = json::parse(read.data);
  if (!value) return fallback;
  Config config = defaultConfig();
  if (!decodeConfig(*value, config) || config.AdminListen.empty()) return fallback;
  return config.AdminListen;
}

Result<> requireTunnels(const Config& config) {
  if (config.Tunnels.empty()) return fail("config v0.4 requiere tunnels");
  return {};
}

Result<> saveConfig(const std::string& path, const Config& config) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto r = makeFolders(dir); !r) return r;
  }
  return replaceFile(path, encodeConfigFile(config));
}

}  // namespace vortlin
