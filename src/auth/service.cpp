/*
 * Implements sign-in, session validation, sign-out and password checks against the users and
 * sessions tables, writing an audit event for each state-changing outcome. Login and
 * ChangePassword run in one transaction each and lock the user row with FOR UPDATE, so concurrent
 * failures update the failure counter one at a time. Sessions are stored under the SHA-256 digest
 * of their token, never the token itself. Every expiry and lock decision reads the injected time
 * source, so tests can control the clock. LockAfterFailure is the single rule that both Login and
 * ChangePassword use to turn a failure count into a lock.
 */
#include "auth/service.h"

#include "audit/audit.h"
#include "auth/password.h"
#include "auth/token.h"
#include "auth/user_row.h"
#include "common/text.h"

namespace kestrelon::auth {

namespace {

// The user name is matched case-insensitively, and the row lock makes a second concurrent sign-in
// for the same account wait for this transaction.
const std::string kSelectUserForLogin =
    "SELECT " + std::string(kUserColumns) + " FROM users u WHERE lower(u.username) = lower($1) LIMIT 1 FOR UPDATE";

// The $3 parameter may be a null time, which clears any earlier lock.
constexpr std::string_view kRecordFailedLogin =
    "UPDATE users SET failed_logins = $2, locked_until = $3::timestamptz WHERE id = $1";

constexpr std::string_view kResetFailedLogins =
    "UPDATE users SET failed_logins = 0, locked_until = NULL, updated_at = $2::timestamptz WHERE id = $1";

constexpr std::string_view kInsertSession = R"sql(
INSERT INTO sessions (id, user_id, expires_at, ip_address, user_agent, last_active_at)
VALUES ($1, $2, $3::timestamptz, $4, $5, $6::timestamptz))sql";

// Only sessions of active users match, so disabling an account ends its sessions at their next
// check.
constexpr std::string_view kSelectSession = R"sql(
SELECT s.expires_at, s.last_active_at,
       u.id, u.username, u.full_name, COALESCE(u.email, ''), u.role, u.status, u.first_login,
       u.created_at, u.updated_at
FROM sessions s
JOIN users u ON u.id = s.user_id
WHERE s.id = $1 AND u.status = 'active')sql";

constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = $1";
constexpr std::string_view kTouchSession = "UPDATE sessions SET last_active_at = $2::timestamptz WHERE id = $1";

constexpr std::string_view kSelectPasswordState = "SELECT password_hash, status, locked_until FROM users WHERE id = $1";

constexpr std::string_view kSelectForPasswordChange =
    "SELECT username, password_hash, failed_logins FROM users WHERE id = $1 FOR UPDATE";

constexpr std::string_view kDeleteUserSessions = "DELETE FROM sessions WHERE user_id = $1";
constexpr std::string_view kDeleteOtherSessions = "DELETE FROM sessions WHERE user_id = $1 AND id <> $2";

constexpr std::string_view kStorePassword = R"sql(
UPDATE users
SET password_hash = $2, first_login = false, failed_logins = 0, locked_until = NULL, updated_at = $3::timestamptz
WHERE id = $1)sql";

// The lock a failed password check leaves: none for the first four
// consecutive failures, fifteen minutes from the fifth on.
std::optional<Instant> LockAfterFailure(int oldCount, Instant now) {
  // The old count is tested, so with a limit of 4 the failure that raises the count from 4 to 5
  // sets the lock.
  if (oldCount >= kFailuresBeforeLock) return now + kLockDuration;
  return std::nullopt;
}

}  // namespace

const Error& ErrInvalidCredentials() {
  static const Error e = Error::Sentinel("invalid username or password");
  return e;
}
const Error& ErrAccountLocked() {
  static const Error e = Error::Sentinel("account is locked due to repeated failed logins");
  return e;
}
const Error& ErrAccountDisabled() {
  static const Error e = Error::Sentinel("account is disabled");
  return e;
}
const Error& ErrSessionExpired() {
  static const Error e = Error::Sentinel("session expired");
  return e;
}
const Error& ErrWrongPassword() {
  static const Error e = Error::Sentinel("current password is incorrect");
  return e;
}

Service::Service(std::shared_ptr<db::Pool> pool, std::chrono::nanoseconds idleTimeout, TimeSource now)
    : pool_(std::move(pool)), idle_(idleTimeout), now_(now ? std::move(now) : TimeSource(SystemNow)) {}

Result<LoginResult> Service::Login(std::string_view username, std::string_view password, std::string_view clientAddress,
                                   std::string_view userAgent) const {
  auto tx = pool_->Begin();
  // The clock is read once, so every lock and expiry written by this sign-in shares one instant.
  if (!tx) return Fail("failed to begin sign-in: ", tx.error());
  const Instant now = now_();

  auto rows = tx->Exec(kSelectUserForLogin, std::string(username));
  if (!rows) return Fail("failed to look up user: ", rows.error());

  // Unknown names still commit an audit event, recording the name as typed.
  if (rows->empty()) {
    // The same bcrypt work as for a real account, so the answer time does not
    // tell whether the name exists.
    SpendPasswordCheck(password);
    audit::Event ev;
    ev.ActorUsername = std::string(username);
    ev.Action = "user.login_failed";
    ev.EntityType = "user";
    ev.EntityID = std::string(username);
    ev.Reason = "user not found";
    ev.IPAddress = std::string(clientAddress);
    if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
    if (auto ok = tx->Commit(); !ok) return Fail("failed to commit sign-in: ", ok.error());
    return Fail(ErrInvalidCredentials());
  }

  models::User user = ScanUser((*rows)[0]);
  // A disabled or locked account returns here without checking the password and without raising
  // the failure count.
  if (user.Status == "disabled") return Fail(ErrAccountDisabled());
  if (user.LockedUntil && *user.LockedUntil > now) return Fail(ErrAccountLocked());

  // For example, with FailedLogins at 4 the count becomes 5 and locked_until becomes now plus 15
  // minutes. With FailedLogins at 2 the count becomes 3 and no lock is set.
  if (!CheckPassword(password, user.PasswordHash)) {
    const int count = user.FailedLogins + 1;
    const auto lock = LockAfterFailure(user.FailedLogins, now);
    // The failure is committed even though the call returns an error, so the counter survives the
    // failed attempt.
    if (auto ok = tx->Exec(kRecordFailedLogin, user.ID, count, db::TimeParam(lock)); !ok) {
      return Fail("failed to record failed login: ", ok.error());
    }
    audit::Event ev;
    ev.ActorID = user.ID;
    ev.ActorUsername = user.Username;
    ev.Action = "user.login_failed";
    ev.EntityType = "user";
    ev.EntityID = user.ID;
    ev.Reason = "invalid password (attempt " + std::to_string(count) + ")";
    ev.IPAddress = std::string(clientAddress);
    if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
    if (auto ok = tx->Commit(); !ok) return Fail("failed to commit sign-in: ", ok.error());
    return Fail(ErrInvalidCredentials());
  }

  // A success clears the counter and any expired lock before the session is created.
  if (auto ok = tx->Exec(kResetFailedLogins, user.ID, db::TimeParam(now)); !ok) {
    return Fail("failed to reset failed logins: ", ok.error());
  }
  auto token = NewSessionToken();
  if (!token) return Fail("failed to create session: ", token.error());
  const Instant expires = now + kSessionLifetime;
  // Only the digest is stored, so a leaked sessions table does not yield usable cookies.
  if (auto ok = tx->Exec(kInsertSession, TokenDigest(*token), user.ID, db::TimeParam(expires),
                         std::string(clientAddress), StorableText(userAgent), db::TimeParam(now));
      !ok) {
    return Fail("failed to create session: ", ok.error());
  }
  audit::Event ev;
  ev.ActorID = user.ID;
  ev.ActorUsername = user.Username;
  ev.Action = "user.login_success";
  ev.EntityType = "user";
  ev.EntityID = user.ID;
  ev.IPAddress = std::string(clientAddress);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to commit sign-in: ", ok.error());

  // The hash is cleared so it never leaves the service in the result.
  user.PasswordHash.clear();
  return LoginResult{std::move(user), std::move(*token), expires};
}

Result<models::User> Service::ValidateSession(std::string_view token) const {
  const std::string digest = TokenDigest(token);
  // Runs outside a transaction, so the read, the delete and the refresh are separate statements.
  auto rows = pool_->Exec(kSelectSession, digest);
  if (!rows) return Fail("failed to validate session: ", rows.error());
  if (rows->empty()) return Fail(ErrSessionExpired());
  const pqxx::row row = (*rows)[0];
  const Instant expires = db::GetTime(row[0]);
  const Instant lastActive = db::GetTime(row[1]);
  const Instant now = now_();

  // An idle limit of zero disables the idle test. For example, with a 30-minute limit and the last
  // activity at 10:00, a check at 10:31 deletes the session.
  if (now > expires || (idle_.count() > 0 && now - lastActive > idle_)) {
    if (auto ok = pool_->Exec(kDeleteSession, digest); !ok)
      return Fail("failed to delete expired session: ", ok.error());
    return Fail(ErrSessionExpired());
  }
  // Refreshed with the same clock the idle test reads, so the two agree.
  if (auto ok = pool_->Exec(kTouchSession, digest, db::TimeParam(now)); !ok) {
    return Fail("failed to refresh session: ", ok.error());
  }

  models::User u;
  // Column positions follow kSelectSession, not kUserColumns, so ScanUser cannot be used here.
  u.ID = row[2].c_str();
  u.Username = row[3].c_str();
  u.FullName = row[4].c_str();
  u.Email = row[5].c_str();
  u.Role = row[6].c_str();
  u.Status = row[7].c_str();
  u.FirstLogin = row[8].as<bool>();
  u.CreatedAt = db::GetTime(row[9]);
  u.UpdatedAt = db::GetTime(row[10]);
  return u;
}

Status Service::Logout(std::string_view token, std::string_view userID) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to invalidate session: ", tx.error());
  const std::string digest = TokenDigest(token);
  // Deleting a session that does not exist still succeeds and is still audited.
  if (auto ok = tx->Exec(kDeleteSession, digest); !ok) return Fail("failed to invalidate session: ", ok.error());
  audit::Event ev;
  ev.ActorID = std::string(userID);
  ev.Action = "user.logout";
  ev.EntityType = "session";
  // The audit records the digest, so the token never reaches the audit log.
  ev.EntityID = digest;
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to invalidate session: ", ok.error());
  return {};
}

Status Service::VerifyPassword(std::string_view password, std::string_view userID) const {
  auto rows = pool_->Exec(kSelectPasswordState, std::string(userID));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NoRows());
  const pqxx::row row = (*rows)[0];
  const std::string hash = row[0].c_str();
  const std::string status = row[1].c_str();
  const auto lockedUntil = db::GetOptTime(row[2]);
  // An inactive or locked account gets the same error as a wrong password, and no failure is
  // recorded.
  if (status != "active" || (lockedUntil && *lockedUntil > now_())) return Fail(ErrWrongPassword());
  if (!CheckPassword(password, hash)) return Fail(ErrWrongPassword());
  return {};
}

Status Service::ChangePassword(std::string_view token, std::string_view currentPassword, std::string_view newPassword,
                               std::string_view userID) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to begin password change: ", tx.error());
  const std::string id(userID);
  auto row = tx->ExecRow(kSelectForPasswordChange, id);
  if (!row) return Fail("failed to load user: ", row.error());
  const std::string username = (*row)[0].c_str();
  const std::string hash = (*row)[1].c_str();
  // The clock is read once for the whole change.
  const int failed = (*row)[2].as<int>();
  const Instant now = now_();

  if (!CheckPassword(currentPassword, hash)) {
    const int count = failed + 1;
    const auto lock = LockAfterFailure(failed, now);
    if (auto ok = tx->Exec(kRecordFailedLogin, id, count, db::TimeParam(lock)); !ok) {
      return Fail("failed to record failed password change: ", ok.error());
    }
    // Once this failure sets the lock, every session of the user is deleted, including the
    // caller's.
    if (lock) {
      if (auto ok = tx->Exec(kDeleteUserSessions, id); !ok) return Fail("failed to revoke sessions: ", ok.error());
    }
    audit::Event ev;
    ev.ActorID = id;
    ev.ActorUsername = username;
    ev.Action = "user.password_change_failed";
    ev.EntityType = "user";
    ev.EntityID = id;
    ev.Reason = "wrong current password (attempt " + std::to_string(count) + ")";
    if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
    if (auto ok = tx->Commit(); !ok) return Fail("failed to commit password change: ", ok.error());
    return Fail(ErrWrongPassword());
  }

  // The policy is checked only after the current password is proven correct. A policy failure
  // returns before any write.
  if (auto ok = ValidatePassword(newPassword, username); !ok) return Fail(ok.error());
  // Reusing the current password is detected by checking it against the stored hash, which costs a
  // second bcrypt verification.
  if (CheckPassword(newPassword, hash)) return PlainError("New password must be different from the current password");

  auto newHash = HashPassword(newPassword);
  if (!newHash) return Fail(newHash.error());
  if (auto ok = tx->Exec(kStorePassword, id, *newHash, db::TimeParam(now)); !ok) {
    return Fail("failed to store password: ", ok.error());
  }
  // The caller's own session is kept, and every other session of the user is revoked.
  if (auto ok = tx->Exec(kDeleteOtherSessions, id, TokenDigest(token)); !ok) {
    return Fail("failed to revoke other sessions: ", ok.error());
  }
  audit::Event ev;
  ev.ActorID = id;
  ev.ActorUsername = username;
  ev.Action = "user.password_change";
  ev.EntityType = "user";
  ev.EntityID = id;
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to commit password change: ", ok.error());
  return {};
}

}  // namespace kestrelon::auth
