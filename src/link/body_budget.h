// One memory budget for the bodies of relayed requests, shared by every
// tunnel of the process, so that what public callers send and ask for cannot
// grow the agent's memory with their number.
//
// What is counted is what grows with the callers: a request body from the
// moment its frame is whole (its Base64 text and the decoded bytes while it is
// decoded, then the decoded bytes alone) until its transfer has ended, and an
// answer's reply frame from its first body byte until the gateway connection
// took it. A body that would pass the budget is refused at once with the text
// of refuse(); nothing is cut or sent in part. What each connection holds
// whatever the callers do (the frame being read, kept buffers) is bounded per
// connection and not counted.
//
// Bodies of up to kSmallBody may use the whole budget; larger ones stop a
// sixteenth short of it (16 MiB of 256 MiB), so that a flood of large bodies
// leaves room for the small requests of every other tunnel.
//
// Thread-safe: reservations of any thread take from and give back to one
// atomic count, without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vortlin {

class BodyBudget {
 public:
  static constexpr std::size_t kProcessLimit = 256 * 1024 * 1024;
  static constexpr std::size_t kSmallBody = 1024 * 1024;

  // The budget of every forwarding loop of the process: kProcessLimit.
  static BodyBudget& process();

  // A budget of `limit` bytes (tests use small ones).
  explicit BodyBudget(std::size_t limit) : limit_(limit), smallShare_(limit / 16) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The bytes one body holds of the budget; they go back when it is
  // destroyed. Not thread-safe itself: one owner at a time.
  // REQUIRES: the budget outlives it.
  class Reservation {
   public:
    explicit Reservation(BodyBudget& budget) noexcept : budget_(&budget) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }

    // Holds `total` bytes from now on. Growing fails (and holds what it held)
    // when the budget has no room for it; shrinking always succeeds.
    [[nodiscard]] bool resize(std::size_t total) noexcept;
    void release() noexcept { (void)resize(0); }
    std::size_t bytes() const noexcept { return bytes_; }

   private:
    BodyBudget* budget_;
    std::size_t bytes_ = 0;
  };

  // Counts one request refused for the budget and gives the text of its
  // error reply: "agent busy: bodies in flight exceed 256 MiB".
  std::string refuse();

  std::size_t limit() const noexcept { return limit_; }
  // Bytes held now by every reservation.
  std::size_t inFlight() const noexcept { return inFlight_.load(std::memory_order_relaxed); }
  // Requests refused so far.
  std::uint64_t refusals() const noexcept { return refusals_.load(std::memory_order_relaxed); }

 private:
  // Takes `more` bytes for a body that then holds `total`; false when they
  // do not fit (the share of `total`'s size, see above).
  bool take(std::size_t more, std::size_t total) noexcept;
  void give(std::size_t less) noexcept { inFlight_.fetch_sub(less, std::memory_order_relaxed); }

  const std::size_t limit_;
  const std::size_t smallShare_;
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::uint64_t> refusals_{0};
};

}  // namespace vortlin
