// The authentication service: sign-in with per-account lockout, sessions with
// absolute and idle expiry, sign-out, password confirmation and password
// change. It knows nothing of HTTP; the handlers live in auth/handlers.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "models/users.h"

namespace kestrelon::auth {

// Credential and session errors; compare with Is().
const Error& ErrInvalidCredentials();  // "invalid username or password"
const Error& ErrAccountLocked();       // "account is locked due to repeated failed logins"
const Error& ErrAccountDisabled();     // "account is disabled"
const Error& ErrSessionExpired();      // "session expired"
const Error& ErrWrongPassword();       // "current password is incorrect"

inline constexpr std::chrono::hours kSessionLifetime{24};
inline constexpr std::chrono::minutes kLockDuration{15};
// The fifth consecutive failure (and every later one) locks the account.
inline constexpr int kFailuresBeforeLock = 4;

struct LoginResult {
  // As read at the start of the sign-in: failed_logins and locked_until show
  // the values from before this successful sign-in.
  models::User user;
  std::string token;  // goes into the cookie only; never stored
  Instant expiresAt;
};

class Service {
 public:
  // idleTimeout of zero switches idle expiry off. `now` is the time source for
  // every expiry and lock decision.
  Service(std::shared_ptr<db::Pool> pool, std::chrono::nanoseconds idleTimeout, TimeSource now = SystemNow);

  [[nodiscard]] Result<LoginResult> Login(std::string_view username, std::string_view password,
                                          std::string_view clientAddress, std::string_view userAgent) const;
  // The signed-in user (failed_logins 0, locked_until absent, no password
  // hash), or ErrSessionExpired, or a database error.
  [[nodiscard]] Result<models::User> ValidateSession(std::string_view token) const;
  // Deletes the session and writes "user.logout" in one transaction.
  [[nodiscard]] Status Logout(std::string_view token, std::string_view userID) const;
  // None when the password matches an active, unlocked account; otherwise
  // ErrWrongPassword or a database error. Keeps no state.
  [[nodiscard]] Status VerifyPassword(std::string_view password, std::string_view userID) const;
  // Returns ErrWrongPassword, a PolicyError (plain error) or a wrapped error.
  [[nodiscard]] Status ChangePassword(std::string_view token, std::string_view currentPassword,
                                      std::string_view newPassword, std::string_view userID) const;

  std::chrono::nanoseconds idleTimeout() const { return idle_; }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::chrono::nanoseconds idle_;
  TimeSource now_;
};

}  // namespace kestrelon::auth
