// A .zip archive made in memory with zlib's minizip: deflated entries that
// both systems open with their own tools (Windows Explorer, unzip, Python's
// zipfile). Not thread-safe; one archive per object.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin {

class ZipArchive {
 public:
  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Adds one file, deflated, dated `modified` (local time, as zip stores it).
  // `name` may hold "/" for folders; ASCII keeps it readable everywhere.
  Result<> add(std::string_view name, std::string_view content, std::time_t modified);

  // The archive's bytes, once every file was added. REQUIRES: called once.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vortlin
