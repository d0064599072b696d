// The last requests the agent relayed, for the operator: a bounded ring kept
// in memory only (nothing is written to disk). Entries hold no bodies and no
// header values (they carry cookies and credentials), and the free texts are
// cut, so one entry stays small whatever the gateway sent. Thread-safe: one
// short critical section per recorded request.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "link/tunnel_observer.h"

namespace vortlin {

// Longest texts kept, in bytes (cut at a character boundary, "…" appended).
inline constexpr std::size_t kActivityPathBytes = 200;  // the path before "?"
inline constexpr std::size_t kActivityQueryBytes = 60;  // the query after "?"
inline constexpr std::size_t kActivityErrorBytes = 240;
inline constexpr std::size_t kActivityShortBytes = 40;  // method, request id

struct ActivityEntry {
  std::string subdomain;
  RelayRecord relay;  // with its texts cut (see cutForActivity)
};

// `text` cut to at most `maxBytes` bytes plus "…", never inside a UTF-8 sequence.
std::string cutText(std::string_view text, std::size_t maxBytes);
// The record's texts cut to the lengths above; the path and its query separately.
void cutForActivity(RelayRecord& r);

// JSON object of one entry: time, subdomain, request_id, method, path, status
// (only when relayed) or error, duration_ns, request_bytes, response_bytes, too_large.
void writeActivityEntry(json::Writer& w, const ActivityEntry& e);

class RequestActivity {
 public:
  explicit RequestActivity(std::size_t capacity);

  // Stores the entry, dropping the oldest when full. The texts must be cut already.
  void record(ActivityEntry entry);
  // Newest first; only the tunnel `subdomain` when given.
  std::vector<ActivityEntry> newestFirst(std::optional<std::string_view> subdomain = std::nullopt) const;

 private:
  mutable std::mutex mu_;
  std::vector<ActivityEntry> ring_;  // guarded by mu_; grows to capacity, then reused
  std::size_t next_ = 0;             // guarded by mu_; the slot the next entry takes once full
  const std::size_t capacity_;
};

}  // namespace vortlin
