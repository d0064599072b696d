// The process-wide log, captured for a test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vortlin::testing {

// Sends the process-wide log to a private file for the life of the object.
// Not thread-safe to make or end while another thread logs.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line written so far, without its line feed and without the date
  // and time before it.
  std::vector<std::string> lines() const;
  // How many lines end with `suffix`.
  int count(const std::string& suffix) const;

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace vortlin::testing
