// The authentication service against PostgreSQL, with a movable clock.
#include "auth/service.h"

#include <gtest/gtest.h>

#include <memory>

#include "auth/password.h"
#include "auth/token.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::auth {
namespace {

using namespace std::chrono_literals;

class AuthService : public ::testing::Test {
 protected:
  // One fresh database and pool serve the whole suite, so rows persist between tests; each test
  // therefore adds users under names no other test uses and filters its queries by its own ids.
  static void SetUpTestSuite() { pool_ = testing::OpenPool(testing::FreshDatabase("auth_service")); }
  static void TearDownTestSuite() { pool_.reset(); }

  // A service whose clock the test moves.
  Service Make(std::chrono::nanoseconds idle = 30min) {
    // The clock lambda captures a copy of the shared_ptr, not the current time, so every later
    // Advance on this fixture is seen by the service on its next call.
    return Service(pool_, idle, [now = now_] { return *now; });
  }
  // Moves the one shared instant that every service made by this fixture reads; time never
  // advances on its own, so expiry checks depend only on these calls.
  void Advance(std::chrono::nanoseconds d) { *now_ += d; }

  // A user stored directly; answers its id.
  static std::string AddUser(const std::string& username, const std::string& password,
                             const std::string& role = "admin", bool firstLogin = false) {
    // Hashing is slow, so the hash of the last password used is kept across calls and tests;
    // nearly every user here shares kPassword, so it is computed about once.
    static std::string cached_pw, cached_hash;
    if (password != cached_pw) {
      cached_pw = password;
      cached_hash = *HashPassword(password);
    }
    // Writes the row directly rather than through the service, so no audit event is written for
    // the creation and the failure counter starts at its column default.
    return testing::InsertUser(*pool_, {.username = username,
                                        .role = role,
                                        .password_hash = cached_hash,
                                        .full_name = "Full " + username,
                                        .first_login = firstLogin});
  }
  // Columns come back by position: 0 is failed_logins, 1 is locked_until (null when unlocked), 2
  // is first_login; the tests index by these numbers.
  static pqxx::row UserRow(const std::string& id) {
    auto r = pool_->Exec("SELECT failed_logins, locked_until, first_login FROM users WHERE id = $1", id);
    EXPECT_TRUE(r && r->size() == 1);
    return (*r)[0];
  }
  // Runs a count query with exactly one bound parameter, $1.
  static int64_t Count(const std::string& sql, const std::string& arg) { return testing::CountRows(*pool_, sql, arg); }

  static inline std::shared_ptr<db::Pool> pool_;
  // Truncated to microseconds, the precision PostgreSQL keeps for timestamps, so times read back
  // from the database compare equal to values computed from this instant.
  std::shared_ptr<Instant> now_ = std::make_shared<Instant>(std::chrono::floor<std::chrono::microseconds>(SystemNow()));
};

constexpr char kPassword[] = "Correct-Horse-9";

TEST_F(AuthService, LockoutAfterFiveFailuresAndAgainAfterExpiry) {
  const std::string id = AddUser("lockme", kPassword);
  Service svc = Make();

  // Four failures leave the counter at 4 with no lock, so the threshold sits above four.
  for (int i = 1; i <= 4; ++i) {
    auto r = svc.Login("lockme", "wrong password", "10.0.0.1", "ua");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidCredentials())) << r.error().text();
  }
  EXPECT_EQ(UserRow(id)[0].as<int>(), 4);
  EXPECT_TRUE(UserRow(id)[1].is_null());

  // The fifth failure still answers invalid credentials, but sets locked_until to the current
  // instant plus 15 minutes.
  auto fifth = svc.Login("lockme", "wrong password", "10.0.0.1", "ua");
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(Is(fifth.error(), ErrInvalidCredentials()));
  EXPECT_EQ(UserRow(id)[0].as<int>(), 5);
  ASSERT_FALSE(UserRow(id)[1].is_null());
  EXPECT_EQ(*db::GetOptTime(UserRow(id)[1]), *now_ + 15min);

  // Inside the lock even the right password is refused, and not counted.
  Advance(14min);
  // At 14 minutes the lock still holds, so the correct password is refused without raising the
  // counter from 5.
  auto locked = svc.Login("lockme", kPassword, "10.0.0.1", "ua");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "account is locked due to repeated failed logins");
  EXPECT_EQ(UserRow(id)[0].as<int>(), 5);

  // After the lock ends the counter still stands: one more failure locks again.
  Advance(2min);
  // At 16 minutes the first lock has passed; the counter was not reset, so 5 becomes 6 and a new
  // 15-minute lock is taken from the current instant.
  ASSERT_FALSE(svc.Login("lockme", "wrong again", "10.0.0.1", "ua"));
  EXPECT_EQ(UserRow(id)[0].as<int>(), 6);
  EXPECT_EQ(*db::GetOptTime(UserRow(id)[1]), *now_ + 15min);

  Advance(16min);
  // The upper-case name still finds the user, and after another 16 minutes the second lock has
  // passed too, so the right password succeeds and resets both columns.
  auto ok = svc.Login("LOCKME", kPassword, "10.0.0.1", "ua");
  ASSERT_TRUE(ok) << ok.error().text();
  // The answer shows the values read before this sign-in reset them.
  EXPECT_EQ(ok->user.FailedLogins, 6);
  EXPECT_TRUE(ok->user.LockedUntil.has_value());
  EXPECT_EQ(UserRow(id)[0].as<int>(), 0);
  EXPECT_TRUE(UserRow(id)[1].is_null());

  // Every failure, including the one that locked, writes one audit row, and the reason carries the
  // running attempt number.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE entity_id = $1 AND action = 'user.login_failed'", id), 6);
  auto reasons = pool_->Exec(
      "SELECT reason, actor_id::text, actor_username, ip_address FROM audit_events "
      "WHERE entity_id = $1 AND action = 'user.login_failed' ORDER BY id",
      id);
  ASSERT_TRUE(reasons);
  EXPECT_EQ(std::string((*reasons)[0][0].c_str()), "invalid password (attempt 1)");
  EXPECT_EQ(std::string((*reasons)[5][0].c_str()), "invalid password (attempt 6)");
  // For a known user the actor is the user's own id even though the sign-in failed.
  EXPECT_EQ(std::string((*reasons)[0][1].c_str()), id);
  EXPECT_EQ(std::string((*reasons)[0][2].c_str()), "lockme");
  EXPECT_EQ(std::string((*reasons)[0][3].c_str()), "10.0.0.1");
}

TEST_F(AuthService, SignInFindsNamesIgnoringCaseAndAuditsUnknownNames) {
  const std::string id = AddUser("casey", kPassword);
  Service svc = Make();
  auto ok = svc.Login("CaSeY", kPassword, "192.0.2.7", "Mozilla/5.0");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->user.ID, id);
  // The returned user carries no password hash, and the session lasts 24 hours from sign-in.
  EXPECT_EQ(ok->user.PasswordHash, "");
  EXPECT_EQ(ok->expiresAt, *now_ + 24h);

  // Only the digest is stored, with the address and agent.
  auto row =
      pool_->Exec("SELECT id, user_id::text, ip_address, user_agent, expires_at FROM sessions WHERE user_id = $1", id);
  ASSERT_TRUE(row && row->size() == 1);
  // The session's primary key is the token digest, so the raw token is not what the row holds.
  EXPECT_EQ(std::string((*row)[0][0].c_str()), TokenDigest(ok->token));
  EXPECT_EQ(std::string((*row)[0][2].c_str()), "192.0.2.7");
  EXPECT_EQ(std::string((*row)[0][3].c_str()), "Mozilla/5.0");
  EXPECT_EQ(db::GetTime((*row)[0][4]), *now_ + 24h);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE entity_id = $1 AND action = 'user.login_success' "
                  "AND ip_address = '192.0.2.7'",
                  id),
            1);

  // A name with a blank around it is not trimmed, so it is unknown.
  for (const std::string typed : {"Nobody-Here", " casey"}) {
    auto bad = svc.Login(typed, kPassword, "192.0.2.8", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid username or password");
    auto audit = pool_->Exec(
        "SELECT actor_id IS NULL, actor_username, reason, ip_address FROM audit_events "
        "WHERE entity_id = $1 AND action = 'user.login_failed'",
        typed);
    ASSERT_TRUE(audit && audit->size() == 1) << typed;
    EXPECT_TRUE((*audit)[0][0].as<bool>());
    EXPECT_EQ(std::string((*audit)[0][1].c_str()), typed);
    EXPECT_EQ(std::string((*audit)[0][2].c_str()), "user not found");
    EXPECT_EQ(std::string((*audit)[0][3].c_str()), "192.0.2.8");
  }

  // Disabled accounts are told so, nothing written.
  const std::string off = AddUser("offline", kPassword);
  // Disabled status is set directly; the attempt below is refused before any password check and
  // leaves no audit row for that user.
  ASSERT_TRUE(pool_->Exec("UPDATE users SET status = 'disabled' WHERE id = $1", off));
  auto disabled = svc.Login("offline", "whatever", "192.0.2.8", "");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "account is disabled");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE entity_id = $1", off), 0);
}

TEST_F(AuthService, UnknownNamesAreStoredCutInTheAuditRow) {
  Service svc = Make();
  // 300 characters, two bytes each: the answer is the usual one, the row keeps
  // 200 characters and the cut mark (a name this long also exceeded what the
  // audit index can hold, so sign-in failed with a database error).
  struct Case {
    std::string typed, stored;
  };
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";  // é
  // 1<<20 is 1048576 bytes, far past the limit, so the stored name is its first 200 bytes plus the
  // mark.
  const std::string big(1 << 20, 'x');
  // The accented name is 300 characters in 600 bytes; the cut keeps 200 characters, which is 400
  // bytes. The 200-character name sits exactly at the limit and is stored without a mark.
  const Case cases[] = {
      {accented, accented.substr(0, 400) + "\xe2\x80\xa6"},
      {big, big.substr(0, 200) + "\xe2\x80\xa6"},
      {std::string(200, 'y'), std::string(200, 'y')},
  };
  for (const Case& c : cases) {
    auto bad = svc.Login(c.typed, kPassword, "192.0.2.9", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid username or password");
    auto audit = pool_->Exec(
        "SELECT actor_username, reason FROM audit_events WHERE entity_id = $1 AND action = 'user.login_failed'",
        c.stored);
    // On failure the stored length is printed, to show which case missed.
    ASSERT_TRUE(audit && audit->size() == 1) << c.stored.size();
    EXPECT_EQ(std::string((*audit)[0][0].c_str()), c.stored);
    EXPECT_EQ(std::string((*audit)[0][1].c_str()), "user not found");
  }
}

TEST_F(AuthService, AnyUserAgentIsStored) {
  // A header field may carry any octet; the session row keeps what is
  // storable instead of failing the sign-in.
  const std::string id = AddUser("agent", kPassword);
  Service svc = Make();
  auto ok = svc.Login("agent", kPassword, "192.0.2.10", "Agent \xff\xfe/1");
  ASSERT_TRUE(ok) << ok.error().text();
  auto row = pool_->Exec("SELECT user_agent FROM sessions WHERE user_id = $1", id);
  ASSERT_TRUE(row && row->size() == 1);
  // Each of the two bytes that are not valid text is replaced by the same three-byte sequence, and
  // the rest is kept as given.
  EXPECT_EQ(std::string((*row)[0][0].c_str()), "Agent \xef\xbf\xbd\xef\xbf\xbd/1");
}

TEST_F(AuthService, SessionsExpireByIdleAndAbsoluteTime) {
  AddUser("sleepy", kPassword);
  Service svc = Make(30min);
  auto login = svc.Login("sleepy", kPassword, "", "");
  ASSERT_TRUE(login);
  const std::string token = login->token;

  // Activity keeps the session alive in 29-minute steps...
  for (int i = 0; i < 3; ++i) {
    Advance(29min);
    auto u = svc.ValidateSession(token);
    ASSERT_TRUE(u) << i << ": " << u.error().text();
    EXPECT_EQ(u->Username, "sleepy");
    EXPECT_EQ(u->FailedLogins, 0);
    EXPECT_FALSE(u->LockedUntil);
    EXPECT_EQ(u->PasswordHash, "");
  }
  // ...but more than 30 idle minutes end it and delete its row.
  Advance(30min + 1s);
  auto idle = svc.ValidateSession(token);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(Is(idle.error(), ErrSessionExpired()));
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE id = $1", TokenDigest(token)), 0);

  // With idle expiry off only the 24-hour limit applies, however active.
  Service noIdle = Make(0min);
  auto second = noIdle.Login("sleepy", kPassword, "", "");
  ASSERT_TRUE(second);
  Advance(23h);
  ASSERT_TRUE(noIdle.ValidateSession(second->token));
  Advance(1h);
  // At 24 hours since sign-in the expiry test is strictly later, so the session still holds; one
  // millisecond later it ends.
  ASSERT_TRUE(noIdle.ValidateSession(second->token));  // exactly at the end is not yet later
  Advance(1ms);
  auto old = noIdle.ValidateSession(second->token);
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), ErrSessionExpired()));

  // An unknown token gets the same expired error as a timed-out one.
  auto unknown = svc.ValidateSession("not-a-token");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrSessionExpired()));
}

TEST_F(AuthService, DisabledUsersSessionsAreRefusedButKept) {
  const std::string id = AddUser("soon-off", kPassword);
  Service svc = Make();
  auto login = svc.Login("soon-off", kPassword, "", "");
  ASSERT_TRUE(login);
  ASSERT_TRUE(pool_->Exec("UPDATE users SET status = 'disabled' WHERE id = $1", id));
  // Unlike idle expiry, refusing a disabled user's session leaves its row in place.
  EXPECT_FALSE(svc.ValidateSession(login->token));
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = $1", id), 1);
}

TEST_F(AuthService, LogoutDeletesTheSessionAndAudits) {
  const std::string id = AddUser("leaver", kPassword);
  Service svc = Make();
  auto login = svc.Login("leaver", kPassword, "", "");
  ASSERT_TRUE(login);
  // The logout audit row is keyed by the token digest with entity type session, takes the passed
  // id as actor, and records the actor name as system.
  ASSERT_TRUE(svc.Logout(login->token, id));
  EXPECT_FALSE(svc.ValidateSession(login->token));
  auto ev = pool_->Exec(
      "SELECT actor_id::text, actor_username, entity_type FROM audit_events "
      "WHERE action = 'user.logout' AND entity_id = $1",
      TokenDigest(login->token));
  ASSERT_TRUE(ev && ev->size() == 1);
  EXPECT_EQ(std::string((*ev)[0][0].c_str()), id);
  EXPECT_EQ(std::string((*ev)[0][1].c_str()), "system");
  EXPECT_EQ(std::string((*ev)[0][2].c_str()), "session");
}

TEST_F(AuthService, ChangePassword) {
  // first_login starts true and two sessions exist, so the test can check which one survives the
  // change.
  const std::string id = AddUser("changer", kPassword, "manager", /*firstLogin=*/true);
  Service svc = Make();
  auto mine = svc.Login("changer", kPassword, "", "");
  auto other = svc.Login("changer", kPassword, "", "");
  ASSERT_TRUE(mine && other);

  struct Refusal {
    std::string current, next, want;
  };
  // Three plain refusals: fewer than 12 characters, containing the username, and equal to the
  // current password; none clears first_login.
  for (const Refusal& r : {Refusal{kPassword, "short", "Password must be at least 12 characters"},
                           Refusal{kPassword, "my-changer-pass", "Password must not contain the username"},
                           Refusal{kPassword, kPassword, "New password must be different from the current password"}}) {
    auto st = svc.ChangePassword(mine->token, r.current, r.next, id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), r.want);
    EXPECT_EQ(st.error().kind(), ErrorKind::kPlain);
  }
  EXPECT_TRUE(UserRow(id)[2].as<bool>());

  // A successful change clears first_login and ends every other session while keeping the one used
  // to make the change.
  ASSERT_TRUE(svc.ChangePassword(mine->token, kPassword, "A-brand-new-secret", id));
  EXPECT_FALSE(UserRow(id)[2].as<bool>());
  EXPECT_TRUE(svc.ValidateSession(mine->token));
  EXPECT_FALSE(svc.ValidateSession(other->token));
  EXPECT_TRUE(svc.Login("changer", "A-brand-new-secret", "", ""));
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE entity_id = $1 AND action = 'user.password_change'", id), 1);

  // Five wrong current passwords lock the account and end every session,
  // including the one asking.
  for (int i = 1; i <= 5; ++i) {
    auto st = svc.ChangePassword(mine->token, "not my password", "Another-new-secret", id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrWrongPassword()));
    // Before the fifth attempt the asking session is still valid; after it the user has no
    // sessions left.
    if (i < 5) {
      EXPECT_TRUE(svc.ValidateSession(mine->token)) << i;
    }
  }
  EXPECT_EQ(UserRow(id)[0].as<int>(), 5);
  EXPECT_FALSE(UserRow(id)[1].is_null());
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = $1", id), 0);
  auto reason = pool_->Exec(
      "SELECT reason FROM audit_events WHERE entity_id = $1 AND action = 'user.password_change_failed' "
      "ORDER BY id DESC LIMIT 1",
      id);
  ASSERT_TRUE(reason && reason->size() == 1);
  EXPECT_EQ(std::string((*reason)[0][0].c_str()), "wrong current password (attempt 5)");
}

TEST_F(AuthService, VerifyPasswordRefusesLockedAndDisabledAccounts) {
  const std::string id = AddUser("stepper", kPassword);
  Service svc = Make();
  EXPECT_TRUE(svc.VerifyPassword(kPassword, id));
  auto wrong = svc.VerifyPassword("nope nope nope", id);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword()));
  // Verification keeps no count.
  EXPECT_EQ(UserRow(id)[0].as<int>(), 0);

  // A lock one minute ahead refuses even the right password; after two minutes it has passed and
  // verification succeeds again.
  ASSERT_TRUE(
      pool_->Exec("UPDATE users SET locked_until = $2::timestamptz WHERE id = $1", id, db::TimeParam(*now_ + 1min)));
  EXPECT_FALSE(svc.VerifyPassword(kPassword, id));
  Advance(2min);
  EXPECT_TRUE(svc.VerifyPassword(kPassword, id));
  ASSERT_TRUE(pool_->Exec("UPDATE users SET status = 'disabled' WHERE id = $1", id));
  EXPECT_FALSE(svc.VerifyPassword(kPassword, id));
}

TEST_F(AuthService, NoSecretReachesTheDatabaseInTheClear) {
  AddUser("secretive", kPassword);
  Service svc = Make();
  ASSERT_FALSE(svc.Login("secretive", "Typed-Wrong-Secret", "", ""));
  auto login = svc.Login("secretive", kPassword, "", "");
  ASSERT_TRUE(login);
  // Every audit row is flattened to text and searched, so a password or token in any column would
  // be found.
  auto dump = pool_->Exec("SELECT string_agg(t::text, ' ') FROM (SELECT * FROM audit_events) t");
  ASSERT_TRUE(dump);
  const std::string all = (*dump)[0][0].c_str();
  for (const std::string& secret : {std::string(kPassword), std::string("Typed-Wrong-Secret"), login->token}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // The raw token is never a session id; only its digest is.
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE id = $1", login->token), 0);
}

}  // namespace
}  // namespace kestrelon::auth
