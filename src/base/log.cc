#include "base/log.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace vortlin::log {
namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex mu;
  std::FILE* primary = nullptr;  // nullptr means standard error
  std::FILE* file = nullptr;     // second sink, when tee is on; owned
  std::uintmax_t fileBytes = 0;  // size of `file` as far as this process knows
  FileRotation rotation;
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

bool writeAll(std::FILE* f, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) return false;
  return std::fflush(f) == 0;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      return;
  }
}

// Closes the full file, shifts the older ones up by one and opens a fresh one.
// REQUIRES: s.mu held.
void rotate(State& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  const std::string& base = s.rotation.path;
  std::error_code ec;
  for (int i = s.rotation.keep; i >= 1; --i) {
    const std::string from = i == 1 ? base : base + "." + std::to_string(i - 1);
    const std::string to = base + "." + std::to_string(i);
    fs::remove(to, ec);
    fs::rename(from, to, ec);
  }
  if (s.rotation.keep < 1) fs::remove(base, ec);
  s.fileBytes = 0;
  if (s.rotation.open) s.file = s.rotation.open(base);
}

// REQUIRES: s.mu held.
void writeToFile(State& s, const std::string& text) {
  if (s.file && s.fileBytes > 0 && s.fileBytes + text.size() > s.rotation.maxBytes) rotate(s);
  if (!s.file && s.rotation.open) {
    // Opening failed before: try again, with the size of what is there.
    s.file = s.rotation.open(s.rotation.path);
    std::error_code ec;
    const auto size = s.file ? fs::file_size(s.rotation.path, ec) : 0;
    s.fileBytes = ec ? 0 : size;
    if (s.file && s.fileBytes > 0 && s.fileBytes + text.size() > s.rotation.maxBytes) rotate(s);
  }
  if (!s.file) return;
  if (writeAll(s.file, text)) s.fileBytes += text.size();
}

}  // namespace

std::string safeMessage(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(std::min(message.size(), kMaxMessageBytes));
  std::size_t i = 0;
  // Leaves room for the note on what was cut.
  constexpr std::size_t kRoom = kMaxMessageBytes - 40;
  for (; i < message.size() && out.size() < kRoom; ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7f) {
      appendEscaped(out, c);
    } else if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F) steer terminals as ESC does.
      appendEscaped(out, 0xc2);
      appendEscaped(out, static_cast<unsigned char>(message[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < message.size()) {
    // Never end inside a UTF-8 sequence: drop continuation bytes and their lead.
    std::size_t cut = out.size();
    while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xc0) == 0x80) --cut;
    if (cut > 0 && static_cast<unsigned char>(out[cut - 1]) >= 0xc0) {
      --cut;
      i -= out.size() - cut;
      out.resize(cut);
    }
    out += " ... (" + std::to_string(message.size() - i) + " more bytes)";
  }
  return out;
}

void line(std::string_view message) {
  std::string text = prefixNow();
  text += safeMessage(message);
  text.push_back('\n');
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.tee) {
    writeAll(stdout, text);
    writeToFile(s, text);
  } else {
    writeAll(s.primary ? s.primary : stderr, text);
  }
}

void teeToStdoutAndFile(std::FILE* file, FileRotation rotation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file && s.file != file) std::fclose(s.file);
  s.tee = true;
  s.file = file;
  std::error_code ec;
  const auto size = fs::file_size(rotation.path, ec);
  s.fileBytes = ec ? 0 : size;
  s.rotation = std::move(rotation);
}

void resetForTesting(std::FILE* sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file) std::fclose(s.file);
  s.tee = false;
  s.file = nullptr;
  s.fileBytes = 0;
  s.rotation = FileRotation{};
  s.primary = sink;
}

}  // namespace vortlin::log
