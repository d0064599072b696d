#include "runtime/request_activity.h"

#include <utility>

#include "runtime/instant_text.h"

namespace vortlin {

std::string cutText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // text[end] is the first byte left out. With "aé" (3 bytes) and maxBytes 2 it is the second byte
  // of "é", so end drops to 1 and "a…" remains. The "…" adds 3 bytes beyond maxBytes.
  std::size_t end = maxBytes;
  // Back off over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "\xE2\x80\xA6";  // …
  return out;
}

void cutForActivity(RelayRecord& r) {
  const auto question = r.path.find('?');
  if (question == std::string::npos) {
    if (r.path.size() > kActivityPathBytes) r.path = cutText(r.path, kActivityPathBytes);
  } else if (question > kActivityPathBytes || r.path.size() - question - 1 > kActivityQueryBytes) {
    // The view points into r.path, so both cuts copy out of it before the assignment replaces the
    // string.
    const std::string_view path(r.path);
    r.path = cutText(path.substr(0, question), kActivityPathBytes) + "?" +
             cutText(path.substr(question + 1), kActivityQueryBytes);
  }
  if (r.error.size() > kActivityErrorBytes) r.error = cutText(r.error, kActivityErrorBytes);
  if (r.method.size() > kActivityShortBytes) r.method = cutText(r.method, kActivityShortBytes);
  if (r.requestID.size() > kActivityShortBytes) r.requestID = cutText(r.requestID, kActivityShortBytes);
}

void writeActivityEntry(json::Writer& w, const ActivityEntry& e) {
  const RelayRecord& r = e.relay;
  w.beginObject();
  w.key("time");
  w.string(formatInstant(r.started));
  w.key("subdomain");
  w.string(e.subdomain);
  w.key("request_id");
  w.string(r.requestID);
  w.key("method");
  w.string(r.method.empty() ? std::string_view("GET") : std::string_view(r.method));
  w.key("path");
  w.string(r.path);
  if (r.error.empty()) {
    w.key("status");
    w.integer(r.status);
  } else {
    w.key("error");
    w.string(r.error);
  }
  w.key("duration_ns");
  w.integer(r.duration.count());
  w.key("request_bytes");
  w.integer(static_cast<std::int64_t>(r.requestBytes));
  w.key("response_bytes");
  w.integer(static_cast<std::int64_t>(r.responseBytes));
  w.key("too_large");
  w.boolean(r.responseTooLarge);
  w.endObject();
}

// A capacity of 0 becomes 1, so record() always has a slot to replace and never takes a remainder
// by zero.
RequestActivity::RequestActivity(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  ring_.reserve(capacity_);
}

void RequestActivity::record(ActivityEntry entry) {
  std::lock_guard lock(mu_);
  if (ring_.size() < capacity_) {
    ring_.push_back(std::move(entry));
    return;
  }
  // The replaced entry's strings are freed by the swap partner after the
  // lock is released, keeping the critical section to a swap.
  std::swap(ring_[next_], entry);
  next_ = (next_ + 1) % capacity_;
}

std::vector<ActivityEntry> RequestActivity::newestFirst(std::optional<std::string_view> subdomain) const {
  std::vector<ActivityEntry> out;
  std::lock_guard lock(mu_);
  out.reserve(ring_.size());
  // Once full, the newest entry sits just before next_.
  const std::size_t n = ring_.size();
  // Capacity 3 after five entries: the slots hold 4, 5, 3 and next_ is 2, so newest is 5 and the
  // loop reads slots 1, 0, 2. Adding n keeps the unsigned subtraction from wrapping when next_ is
  // 0.
  const std::size_t newest = n < capacity_ ? n : next_ + n;
  for (std::size_t i = 0; i < n; ++i) {
    const ActivityEntry& e = ring_[(newest - 1 - i) % n];
    if (subdomain && e.subdomain != *subdomain) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace vortlin
