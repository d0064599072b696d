// The login codes and sessions of the admin interface, kept in memory only:
// a restart of the agent ends them all.
//
// A login code is what `open` gets by proving the admin key: good for one
// exchange within 60 s. The exchange (or the admin key pasted into the page)
// opens a session of at most 12 h; the page carries its id in a cookie.
// A session also has a secret of its own that only the page holds, in its
// origin's storage: browsers send a cookie of 127.0.0.1 to every port of that
// address, so any local server the admin's browser visits gets the cookie,
// but none of them can read the storage of the page's origin (scheme, host
// and port). A session is proven by its id and its secret together.
// Codes, ids and secrets are 32 bytes of OpenSSL's generator each, and a
// presented one is compared in constant time (secretsEqual). At most kMaxCodes
// codes and kMaxSessions sessions are kept; beyond that the oldest goes.
// Thread-safe: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin::admin {

class AdminSessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCodeLifetime{60};
  static constexpr std::chrono::seconds kMaxSessionLifetime{12 * 3600};
  static constexpr std::size_t kMaxCodes = 32;
  static constexpr std::size_t kMaxSessions = 64;

  struct Options {
    // How long a session lasts; never more than kMaxSessionLifetime (a longer
    // value is cut to it), at least one second.
    std::chrono::seconds sessionLifetime = kMaxSessionLifetime;
    // The clock; tests give their own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  // An open session: the id its cookie carries and the secret its page
  // sends along.
  struct Session {
    std::string id;
    std::string secret;
  };

  AdminSessions() : AdminSessions(Options{}) {}
  explicit AdminSessions(Options options);

  std::chrono::seconds sessionLifetime() const noexcept { return lifetime_; }

  // A new login code. Fails only when the random generator does.
  Result<std::string> issueCode();
  // Trades an issued, unused code not older than kCodeLifetime for a new
  // session. The code is used up; an unknown, used or expired one gives
  // nothing.
  std::optional<Session> redeemCode(std::string_view code);
  // A new session (for a login with the admin key itself). Fails only when
  // the random generator does.
  Result<Session> openSession();
  // Whether `id` names a session that is open, not expired, and whose secret
  // is `secret`.
  bool isOpen(std::string_view id, std::string_view secret) const;
  // Ends the session `id` when `secret` is its secret; returns whether an
  // open session ended. An id without its secret ends nothing.
  bool end(std::string_view id, std::string_view secret);

 private:
  struct Secret {
    std::string value;
    Clock::time_point expires;
    std::string sessionSecret;  // a session's; empty for a code
  };
  // REQUIRES: mu_ held. Drops what has expired at `now`.
  static void dropExpired(std::vector<Secret>& list, Clock::time_point now);
  // REQUIRES: mu_ held. The entry equal to `presented`, or end().
  static std::vector<Secret>::const_iterator find(const std::vector<Secret>& list, std::string_view presented);
  // REQUIRES: mu_ held. The session in `sessions` that is `id`, open at
  // `now` and has the secret `secret`, or end().
  static std::vector<Secret>::const_iterator findSession(const std::vector<Secret>& sessions, std::string_view id,
                                                         std::string_view secret, Clock::time_point now);
  // REQUIRES: mu_ held.
  Result<Session> addSessionLocked(Clock::time_point now);

  const std::chrono::seconds lifetime_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::vector<Secret> codes_;     // guarded by mu_; oldest first
  std::vector<Secret> sessions_;  // guarded by mu_; oldest first
};

}  // namespace vortlin::admin
