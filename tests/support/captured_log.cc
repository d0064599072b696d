#include "support/captured_log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/log.h"

namespace vortlin::testing {

namespace {
// "2006/01/02 15:04:05 " before every line.
constexpr std::size_t kPrefixLength = 20;
}  // namespace

CapturedLog::CapturedLog() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vortlin-log-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = pattern;
  file_ = ::fdopen(fd, "w");
  log::resetForTesting(file_);
}

CapturedLog::~CapturedLog() {
  log::resetForTesting();
  std::fclose(file_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::string> CapturedLog::lines() const {
  std::ifstream in(path_);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line.size() > kPrefixLength ? line.substr(kPrefixLength) : line);
  }
  return out;
}

int CapturedLog::count(const std::string& suffix) const {
  std::ifstream in(path_);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.ends_with(suffix) ? 1 : 0;
  return n;
}

}  // namespace vortlin::testing
