#include "base/log.h"

#include <ctime>
#include <mutex>
#include <string>

namespace vortlin::log {
namespace {

struct State {
  std::mutex mu;
  std::FILE* primary = nullptr;  // nullptr means standard error
  std::FILE* file = nullptr;     // second sink, when tee is on
  bool tee = false;
};

State& state() {
  static State s;
  return s;
}

std::string prefixNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void writeAll(std::FILE* f, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), f) == text.size()) std::fflush(f);
}

}  // namespace

void line(std::string_view message) {
  std::string text = prefixNow();
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.tee) {
    writeAll(stdout, text);
    if (s.file) writeAll(s.file, text);
  } else {
    writeAll(s.primary ? s.primary : stderr, text);
  }
}

void teeToStdoutAndFile(std::FILE* file) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.tee = true;
  s.file = file;
}

void resetForTesting(std::FILE* sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.tee = false;
  s.file = nullptr;
  s.primary = sink;
}

}  // namespace vortlin::log
