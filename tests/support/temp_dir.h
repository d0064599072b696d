// Test helpers for files and the environment.
#pragma once

#include <optional>
#include <string>

namespace vortlin::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes `content` to file(name) and returns that path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

// The permission bits of the file at `path` (POSIX), or 07777 + 1 when it
// cannot be examined.
unsigned permissions(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the object's
// lifetime. Not thread-safe: use while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the local time zone (TZ, a POSIX zone text such as "<-03>3") for the
// object's lifetime. Not thread-safe, as ScopedEnv.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace vortlin::testing
