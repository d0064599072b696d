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

std::vector<AdminSessions::Secret>::const_iterator AdminSessions::find(const std::vector<Secret>& list,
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
  codes_.push_back(Secret{*code, now + kCodeLifetime, {}});
  return code;
}

std::vector<AdminSessions::Secret>::const_iterator AdminSessions::findSession(const std::vector<Secret>& sessions,
                                                                              std::string_view id,
                                                                              std::string_view secret,
                                                                              Clock::time_point now) {
  const auto it = find(sessions, id);
  if (it == sessions.end() || it->expires <= now || !secretsEqual(secret, it->sessionSecret)) return sessions.end();
  return it;
}

Result<AdminSessions::Session> AdminSessions::addSessionLocked(Clock::time_point now) {
  auto id = randomHex(kSecretBytes);
  if (!id) return fail(id.error());
  auto secret = randomHex(kSecretBytes);
  if (!secret) return fail(secret.error());
  dropExpired(sessions_, now);
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(Secret{*id, now + lifetime_, *secret});
  return Session{std::move(*id), std::move(*secret)};
}

std::optional<AdminSessions::Session> AdminSessions::redeemCode(std::string_view code) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  dropExpired(codes_, now);
  const auto it = find(codes_, code);
  if (it == codes_.end()) return std::nullopt;
  codes_.erase(it);
  auto session = addSessionLocked(now);
  if (!session) return std::nullopt;
  return std::move(*session);
}

Result<AdminSessions::Session> AdminSessions::openSession() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  return addSessionLocked(now);
}

bool AdminSessions::isOpen(std::string_view id, std::string_view secret) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  return findSession(sessions_, id, secret, now) != sessions_.end();
}

bool AdminSessions::end(std::string_view id, std::string_view secret) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  const auto it = findSession(sessions_, id, secret, now);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

}  // namespace vortlin::admin
