#include "link/body_budget.h"

#include <utility>

#include "base/size_text.h"

namespace vortlin {

BodyBudget& BodyBudget::process() {
  // Never destroyed: reservations of threads still running at exit give
  // their bytes back to it.
  static BodyBudget* const budget = new BodyBudget(kProcessLimit);
  return *budget;
}

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Reservation::resize(std::size_t total) noexcept {
  if (total < bytes_) {
    budget_->give(bytes_ - total);
  } else if (total > bytes_ && !budget_->take(total - bytes_, total)) {
    return false;
  }
  bytes_ = total;
  return true;
}

bool BodyBudget::take(std::size_t more, std::size_t total) noexcept {
  const std::size_t room = total <= kSmallBody ? limit_ : limit_ - smallShare_;
  std::size_t held = inFlight_.load(std::memory_order_relaxed);
  do {
    if (held > room || more > room - held) return false;
  } while (!inFlight_.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  return true;
}

std::string BodyBudget::refuse() {
  refusals_.fetch_add(1, std::memory_order_relaxed);
  return "agent busy: bodies in flight exceed " + sizeText(limit_);
}

}  // namespace vortlin
