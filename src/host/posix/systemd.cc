/*
 * Manages the agent's systemd unit and speaks the notify protocol. Installing fills the template
 * with a quoted command line and account settings derived from the configuration's folder, creates
 * the unit file exclusively, then has systemctl reload and enable it. Removing and controlling
 * first check that the unit file is present. There is no state kept in memory: the file system and
 * systemd hold it, so each call looks afresh.
 */
#ifndef _WIN32
#include "host/posix/systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "config/config_file.h"
#include "host/platform.h"
#include "host/posix/process.h"
#include "host/posix/unit_template.h"
#include "sys/files.h"

namespace vortlin::systemd {
namespace {

namespace fs = std::filesystem;

// Takes the error number as a value, so callers can save errno before clean-up calls overwrite it.
Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Puts the program name in front as argv[0]; a failure carries what systemctl wrote to standard
// error, as runProgram gathers it.
Result<> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  return posix::runProgram(args);
}

// The search resumes behind the inserted value, so a value that contains the placeholder itself is
// not expanded again and cannot loop forever.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The account and storage lines of the unit for the configuration's folder.
std::string accountLines(const std::string& configPath) {
  std::string name = fs::path(configPath).parent_path().lexically_normal().string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();  // "a/." normalises to "a/"
  const fs::path folder(name);
  // A purely textual comparison; symbolic links are not resolved. "/var/lib/agent/a.json" gives
  // "agent" and so StateDirectory=agent. "/etc/agent/a.json" gives "../../etc/agent", and a file
  // directly in /var/lib gives "."; both take the second branch, as does an empty result, which
  // means that no relative path exists.
  const fs::path below = folder.lexically_relative(fs::path(kStateRoot));
  const std::string rel = below.generic_string();
  if (!below.empty() && rel != "." && *below.begin() != "..") {
    return "DynamicUser=yes\n"
           "StateDirectory=" +
           quoteArgument(rel, false) +
           "\n"
           "StateDirectoryMode=0700";
  }
  return "# The configuration lies outside " + std::string(kStateRoot) +
         ", where systemd hands no folder to a dynamic\n"
         "# account: root without capabilities, only that folder writable.\n"
         "ReadWritePaths=" +
         quoteArgument(folder.string(), false);
}

// The service "exists" when its unit file does (a masking symlink counts).
Result<> requireUnit() {
  struct stat st {};
  if (::lstat(unitPath().c_str(), &st) != 0) return fail(osError("stat", unitPath(), errno));
  return {};
}

Result<> writeNewFile(const std::string& path, const std::string& text) {
  // O_EXCL makes the existence check and the creation one step, so an existing unit is never
  // overwritten. It also refuses a symbolic link at that path, even a dangling one, which covers a
  // masked unit.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return fail("el servicio ya existe");
    return fail(osError("open", path, errno));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take just part of the text, so the loop goes on from done. An interrupted call is
    // repeated; other errors remove the partial file.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(osError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write no earlier than at close, so this result counts too,
  // and the file is removed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(osError("close", path, err));
  }
  return {};
}

}  // namespace

// Escapes are written while scanning and the quotes are decided at the end, because one character
// anywhere can demand them. For example, "a b%" becomes "a b%%" inside double quotes, while "x$1"
// becomes x$$1 without quotes, or stays x$1 when variables is false. An empty argument yields a
// pair of quotes, so it still counts as an element.
std::string quoteArgument(std::string_view arg, bool variables) {
  bool needQuotes = arg.empty();
  std::string body;
  for (char c : arg) {
    switch (c) {
      case '%': body += "%%"; break;
      case '$': body += variables ? "$$" : "$"; break;
      case '\\':
        body += "\\\\";
        needQuotes = true;
        break;
      case '"':
        body += "\\\"";
        needQuotes = true;
        break;
      case '\'':
        body += "\\'";
        needQuotes = true;
        break;
      case '\n':
        body += "\\n";
        needQuotes = true;
        break;
      case '\r':
        body += "\\r";
        needQuotes = true;
        break;
      case '\t':
        body += "\\t";
        needQuotes = true;
        break;
      case ' ':
        body += ' ';
        needQuotes = true;
        break;
      // Standing alone, a semicolon separates commands in ExecStart=, so it is quoted.
      case ';':
        body += ';';
        needQuotes = true;
        break;
      default: body.push_back(c);
    }
  }
  return needQuotes ? "\"" + body + "\"" : body;
}

std::string unitText(const std::string& executable, const std::string& configPath) {
  std::string text(unitTemplate);
  // Both paths are quoted on their own, so the blanks between the words written here remain the
  // separators.
  replaceAll(text, "{{EXEC_START}}", quoteArgument(executable) + " service -config " + quoteArgument(configPath));
  replaceAll(text, "{{ACCOUNT}}", accountLines(configPath));
  return text;
}

std::string unitPath() { return std::string(kUnitDir) + "/" + std::string(kUnitName); }

Result<> installService(const std::string& configPath) {
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  // Installing checks the file (creating it when missing) so that a service
  // is never registered to start on a configuration it would refuse.
  if (auto loaded = loadOrCreateConfig(configPath); !loaded) return fail(std::move(loaded.error()));

  const std::string path = unitPath();
  // Returning here skips the rollback below, which must run only for a file this call created:
  // when a unit already exists, it stays untouched.
  if (auto r = writeNewFile(path, unitText(*exe, configPath)); !r) return r;
  Result<> r = systemctl({"daemon-reload"});
  if (r) r = systemctl({"enable", std::string(kUnitName)});
  if (!r) {
    // No half-registered service stays behind.
    ::unlink(path.c_str());
    (void)systemctl({"daemon-reload"});
    return r;
  }
  return {};
}

Result<> uninstallService() {
  if (auto r = requireUnit(); !r) return r;
  // Each step must succeed before the next. If disabling fails, the file stays in place; if
  // removal fails, the unit is disabled but still present, and the call can be repeated.
  if (auto r = systemctl({"disable", std::string(kUnitName)}); !r) return r;
  if (::unlink(unitPath().c_str()) != 0) return fail(osError("remove", unitPath(), errno));
  return systemctl({"daemon-reload"});
}

Result<> controlService(bool start) {
  if (auto r = requireUnit(); !r) return r;
  // With --no-block, success means that systemd accepted the job, not that the service has started
  // or stopped.
  return systemctl({"--no-block", start ? "start" : "stop", std::string(kUnitName)});
}

Result<std::string> unitDefinition() {
  // systemd's own search order for unit files, most important first.
  static constexpr std::string_view kSearchPath[] = {kUnitDir, "/run/systemd/system", "/usr/lib/systemd/system",
                                                     "/lib/systemd/system"};
  std::string text;
  std::error_code ec;
  for (const std::string_view dir : kSearchPath) {
    const fs::path unit = fs::path(dir) / kUnitName;
    // Once text is filled, the remaining folders are skipped, so the first unit found wins. The
    // path line makes text non-empty even for an empty unit file, which therefore still hides
    // those in later folders.
    if (!text.empty() || !fs::exists(unit, ec)) continue;
    sys::FileContent read = sys::readWholeFile(unit.string());
    if (read.error) return fail(std::move(*read.error));
    text = "# " + unit.string() + "\n" + read.data;
  }
  if (text.empty()) return fail("no hay unidad " + std::string(kUnitName));
  for (const std::string_view dir : kSearchPath) {
    const fs::path dropIns = fs::path(dir) / (std::string(kUnitName) + ".d");
    if (!fs::is_directory(dropIns, ec)) continue;
    std::vector<fs::path> confs;
    for (const auto& entry : fs::directory_iterator(dropIns, ec)) {
      if (entry.path().extension() == ".conf") confs.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the output repeatable within each
    // folder.
    std::sort(confs.begin(), confs.end());
    for (const fs::path& conf : confs) {
      sys::FileContent read = sys::readWholeFile(conf.string());
      // An unreadable drop-in leaves its error message in the text instead of failing the whole
      // call, unlike an unreadable unit file above.
      text += "\n# " + conf.string() + "\n" + (read.error ? "(" + read.error->message() + ")\n" : read.data);
    }
  }
  return text;
}

Result<> notify(const std::string& socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path: with its 108 bytes on Linux, 107 are the most
  // accepted.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    return fail("notify socket: invalid address \"" + socketPath + "\"");
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length covers exactly the bytes of the name. In an abstract address, marked by the leading
  // zero byte, trailing zeros would count as part of the name and address a different socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("notify socket: ") + std::strerror(errno));
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return fail("notify " + socketPath + ": " + std::strerror(err));
  return {};
}

}  // namespace vortlin::systemd
#endif
