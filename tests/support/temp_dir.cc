/*
 * Gives tests temporary folders, file helpers and changes to the environment that destructors
 * undo. ScopedZone wraps a ScopedEnv for TZ and calls tzset() after each change, so that the C
 * library takes up the new value.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vortlin::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vortlin-test-XXXXXX").string();
  // mkdtemp replaces the Xs in place, so the pattern must be a writable string and holds the real
  // path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned permissions(const std::string& path) {
  struct stat st {};
  // One above the mask, so it can never equal a real result.
  if (::stat(path.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv can invalidate the pointer; a variable that was unset leaves old_ empty
  // and is unset again at the end.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedZone::ScopedZone(const std::string& zone) : tz_(std::in_place, "TZ", zone) { ::tzset(); }

ScopedZone::~ScopedZone() {
  tz_.reset();  // TZ as it was, before the zone is read again
  ::tzset();
}

}  // namespace vortlin::testing
