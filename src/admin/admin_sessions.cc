#include "admin/admin_sessions.h"

#include <algorithm>
#include <utility>

#include "admin/secrets.h"

namespace vortlin::admin {

namespace {
constexpr std::size_t kSecretBytes = 32;
}

AdminSessions::AdminSessions(Options options)
    : lifetime_(std::clamp(options.sessionLifetime, std::chrono::seconds(1), kMaxSessionLifetime)),
      now_(std::move(options.now)) {}

void AdminSessions::dropExpired(std::vector<Secret>& list, Clock::time_point now) {
  std::erase_if(list, [now](const Secret& s) { return s.expires <= now; });
}

std::vector<AdminSessions::Secret>::iterator AdminSessions::find(std::vector<Secret>& list,
                                                                 std::string_view presented) {
  return std::find_if(list.begin(), list.end(),
                      [presented](const Secret& s) { return secretsEqual(presented, s.value); });
}

Result<std::string> AdminSessions::issueCode() {
  auto code = randomHex(kSecretBytes);
  if (!code) return code;
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  dropExpired(codes_, now);
  if (codes_.size() >= kMaxCodes) codes_.erase(codes_.begin());
  codes_.push_back(Secret{*code, now + kCodeLifetime});
  return code;
}

Result<std::string> AdminSessions::addSessionLocked(Clock::time_point now) {
  auto id = randomHex(kSecretBytes);
  if (!id) return id;
  dropExpired(sessions_, now);
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(Secret{*id, now + lifetime_});
  return id;
}

std::optional<std::string> AdminSessions::redeemCode(std::string_view code) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  dropExpired(codes_, now);
  const auto it = find(codes_, code);
  if (it == codes_.end()) return std::nullopt;
  codes_.erase(it);
  auto id = addSessionLocked(now);
  if (!id) return std::nullopt;
  return std::move(*id);
}

Result<std::string> AdminSessions::openSession() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  return addSessionLocked(now);
}

bool AdminSessions::isOpen(std::string_view id) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const Secret& s) { return s.expires > now && secretsEqual(id, s.value); });
}

void AdminSessions::end(std::string_view id) {
  std::lock_guard lock(mu_);
  if (const auto it = find(sessions_, id); it != sessions_.end()) sessions_.erase(it);
}

}  // namespace vortlin::admin
