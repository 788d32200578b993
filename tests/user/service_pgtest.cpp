// User administration against PostgreSQL.
#include "user/service.h"

#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/service.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::user {
namespace {

using namespace std::chrono_literals;

// One fresh database and one pool are shared by every test in the suite, so rows from earlier
// tests stay visible to later ones. Each test therefore uses its own user names.
class UserService : public ::testing::Test {
 protected:
  // Runs once before the first test: it opens the pool, hashes kPassword a single time and inserts
  // the acting administrator with that hash.
  static void SetUpTestSuite() {
    pool_ = testing::OpenPool(testing::FreshDatabase("user_service"));
    // One hash is enough, because AddRaw stores this same hash for every account, so each of them
    // signs in with kPassword.
    hash_ = *auth::HashPassword(kPassword);
    // The acting administrator.
    admin_ = Actor{AddRaw("root", "admin"), "root", "admin"};
  }
  // Drops the shared pool after the last test so its connections close.
  static void TearDownTestSuite() { pool_.reset(); }

  static constexpr char kPassword[] = "Initial-Secret-1";

  // Inserts directly, bypassing Service, with first_login false, so these accounts are not made to
  // change their password on sign-in.
  static std::string AddRaw(const std::string& name, const std::string& role, const std::string& status = "active") {
    return testing::InsertUser(
        *pool_, {.username = name, .role = role, .password_hash = hash_, .status = status, .first_login = false});
  }
  // Inserts its own department row rather than using the seed helper, because it must set
  // is_active.
  static std::string Dept(const std::string& name, bool active = true) {
    auto r =
        pool_->Exec("INSERT INTO departments (code, name, is_active) VALUES ($1, $1, $2) RETURNING id", name, active);
    EXPECT_TRUE(r) << r.error().text();
    return (*r)[0][0].c_str();
  }
  static int64_t Count(const std::string& sql, const std::string& arg) { return testing::CountRows(*pool_, sql, arg); }
  static int64_t Sessions(const std::string& id) {
    return Count("SELECT count(*) FROM sessions WHERE user_id = $1", id);
  }
  // Reads the newest audit event for an entity and action and checks that admin_ was recorded as
  // its actor. It answers the event's new_values, or a null Json when that column is NULL, so it
  // only suits actions taken by admin_.
  static Json AuditNew(const std::string& id, const std::string& action) {
    auto r = pool_->Exec(
        "SELECT new_values::text, actor_id::text, actor_username FROM audit_events "
        "WHERE entity_id = $1 AND action = $2 ORDER BY id DESC LIMIT 1",
        id, action);
    EXPECT_TRUE(r && r->size() == 1) << action;
    EXPECT_EQ(std::string((*r)[0][1].c_str()), admin_.ID);
    EXPECT_EQ(std::string((*r)[0][2].c_str()), "root");
    return (*r)[0][0].is_null() ? Json() : Json::parse((*r)[0][0].c_str());
  }

  // These are static so that what SetUpTestSuite sets outlives each test object. svc_ and auth_
  // below are built per test from this pool, after SetUpTestSuite has set it.
  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::string hash_;
  static inline Actor admin_;
  Service svc_{pool_};
  auth::Service auth_{pool_, 30min};
};

TEST_F(UserService, CreateStoresLowerCaseNameAndShowsTheTemporaryPasswordOnce) {
  const std::string sales = Dept("Sales");
  const std::string admin = Dept("Admin dept");
  // The Input fields are, by position, username, full name, email, role and department ids. The
  // name carries blanks and capitals and sales appears twice, to check normalisation.
  auto created = svc_.Create(admin_, Input{"  New.Manager ", " New Manager ", "", "manager", {sales, admin, sales}});
  ASSERT_TRUE(created) << created.error().text();
  const View& v = created->view;
  EXPECT_EQ(v.user.Username, "new.manager");
  EXPECT_EQ(v.user.FullName, "New Manager");
  EXPECT_TRUE(v.user.FirstLogin);
  EXPECT_EQ(v.user.Status, "active");
  // Ordered by department name, repeats dropped.
  EXPECT_EQ(v.DepartmentIDs, (std::vector<std::string>{admin, sales}));
  EXPECT_EQ(v.Departments, (std::vector<std::string>{"Admin dept", "Sales"}));
  // The generated password is 16 characters long and is returned only in this result.
  EXPECT_EQ(created->temporaryPassword.size(), 16u);
  // An empty email is stored as NULL, while the audit record below shows it as an empty string.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1 AND email IS NULL", v.user.ID), 1);

  // The temporary password signs in, and the account must change it.
  auto login = auth_.Login("new.manager", created->temporaryPassword, "", "");
  // Signing in with the temporary password works, and the session reports that the password must
  // still be changed.
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_TRUE(login->user.FirstLogin);

  const Json ev = AuditNew(v.user.ID, "user.create");
  EXPECT_EQ(ev["username"], "new.manager");
  EXPECT_EQ(ev["email"], "");
  EXPECT_EQ(ev["department_ids"], Json::array({admin, sales}));
  // The temporary password must not appear anywhere in the audit record.
  EXPECT_EQ(ev.dump().find(created->temporaryPassword), std::string::npos);

  // Name comparison ignores case, so the differently cased repeat is refused.
  auto dup = svc_.Create(admin_, Input{"NEW.MANAGER", "Other", "", "manager", {}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrUsernameTaken()));

  // An inactive department refuses the whole create: the expected message is returned and no user
  // row is left behind.
  auto inactive = svc_.Create(admin_, Input{"other.mgr", "Other", "", "manager", {Dept("Closed", false)}});
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().text(), "One or more departments do not exist or are inactive");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = $1", "other.mgr"), 0);

  // An administrator's department list is ignored.
  auto boss = svc_.Create(admin_, Input{"boss", "Boss", "boss@example.com", "admin", {sales}});
  // The administrator is created, but the department it was given is not kept.
  ASSERT_TRUE(boss);
  EXPECT_TRUE(boss->view.DepartmentIDs.empty());
}

TEST_F(UserService, LastActiveAdministratorAndOwnAccountAreProtected) {
  // A fresh database state for the administrator count: disable every other
  // administrator first.
  ASSERT_TRUE(pool_->Exec("UPDATE users SET status = 'disabled' WHERE role = 'admin' AND id <> $1", admin_.ID));
  // An active manager, used as the acting account in the last-administrator cases.
  const std::string mgr = AddRaw("plain-mgr", "manager");

  // Each case runs one call that is expected to fail and compares its error to want with Is. The
  // loop reports every mismatch by name instead of stopping at the first.
  struct Refusal {
    std::string name;
    std::function<Error()> run;
    const Error* want;
  };
  // The first four cases have admin_ acting on its own account, which is refused whatever the role
  // count.
  const Refusal refusals[] = {
      {"demote self",
       [&] {
         return svc_.Update(admin_, admin_.ID, Input{"", "Root", "", "manager", {}}).error();
       },
       &ErrSelf()},
      {"disable self", [&] { return svc_.SetStatus(admin_, admin_.ID, "disabled").error(); }, &ErrSelf()},
      {"reset own password", [&] { return svc_.ResetPassword(admin_, admin_.ID).error(); }, &ErrSelf()},
      {"revoke own sessions", [&] { return svc_.RevokeSessions(admin_, admin_.ID).error(); }, &ErrSelf()},
      {"demote last admin by another",
       [&] {
         // A manager acting on root: with no other active administrator, the demotion is refused
         // as removing the last one.
         return svc_.Update(Actor{mgr, "plain-mgr", "manager"}, admin_.ID, Input{"", "Root", "", "manager", {}}).error();
       },
       &ErrLastAdmin()},
      {"disable last admin by another",
       [&] {
         return svc_.SetStatus(Actor{mgr, "plain-mgr", "manager"}, admin_.ID, "disabled").error();
       },
       &ErrLastAdmin()},
      {"unknown user", [&] { return svc_.Get("6f1c2d4e-0000-4000-8000-000000000000").error(); }, &ErrNotFound()},
  };
  for (const Refusal& r : refusals) {
    const Error e = r.run();
    EXPECT_TRUE(Is(e, *r.want)) << r.name << ": " << e.text();
  }
  // Unlocking one's own account is not among the refused self-actions.
  EXPECT_TRUE(svc_.Unlock(admin_, admin_.ID));

  // With a second active administrator the demotion goes through.
  const std::string second = AddRaw("second-admin", "admin");
  // With second active, root may be demoted by another administrator.
  auto demoted = svc_.Update(Actor{second, "second-admin", "admin"}, admin_.ID, Input{"", "Root", "", "manager", {}});
  ASSERT_TRUE(demoted) << demoted.error().text();
  EXPECT_EQ(demoted->user.Role, "manager");
  auto back = svc_.Update(Actor{second, "second-admin", "admin"}, admin_.ID, Input{"", "Root", "", "admin", {}});
  ASSERT_TRUE(back);
  // The latest update event keeps the old role in previous_values and the new one in new_values,
  // here manager and then admin after the restore.
  auto prev = pool_->Exec(
      "SELECT previous_values->>'role', new_values->>'role' FROM audit_events WHERE entity_id = $1 "
      "AND action = 'user.update' ORDER BY id DESC LIMIT 1",
      admin_.ID);
  ASSERT_TRUE(prev && prev->size() == 1);
  EXPECT_EQ(std::string((*prev)[0][0].c_str()), "manager");
  EXPECT_EQ(std::string((*prev)[0][1].c_str()), "admin");
}

TEST_F(UserService, StatusPasswordResetUnlockAndRevoke) {
  const std::string id = AddRaw("worker-bee", "manager");
  // Two sign-ins make two sessions, which ActiveSessions then reports.
  ASSERT_TRUE(auth_.Login("worker-bee", kPassword, "", ""));
  ASSERT_TRUE(auth_.Login("worker-bee", kPassword, "", ""));
  EXPECT_EQ(svc_.Get(id)->ActiveSessions, 2);

  // Only active and disabled are accepted as a status.
  auto bad = svc_.SetStatus(admin_, id, "paused");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Status must be active or disabled");

  // Disabling deletes every session of the user and audits the new status alone.
  ASSERT_EQ(*svc_.SetStatus(admin_, id, "disabled"), "disabled");
  EXPECT_EQ(Sessions(id), 0);
  const Json ev = AuditNew(id, "user.disable");
  EXPECT_EQ(ev, Json({{"status", "disabled"}}));

  // Enabling clears a lock.
  ASSERT_TRUE(
      pool_->Exec("UPDATE users SET failed_logins = 7, locked_until = now() + interval '1 hour' WHERE id = $1", id));
  // With the lock written straight into the database, Get reports the account as Locked.
  EXPECT_TRUE(svc_.Get(id)->Locked);
  // Enabling clears both locked_until and the failed-login count.
  ASSERT_EQ(*svc_.SetStatus(admin_, id, "active"), "active");
  auto v = svc_.Get(id);
  EXPECT_FALSE(v->Locked);
  EXPECT_EQ(v->user.FailedLogins, 0);

  // Unlock.
  ASSERT_TRUE(
      pool_->Exec("UPDATE users SET failed_logins = 5, locked_until = now() + interval '1 hour' WHERE id = $1", id));
  // Unlock clears the lock, so the next sign-in with the old password succeeds.
  ASSERT_TRUE(svc_.Unlock(admin_, id));
  EXPECT_FALSE(svc_.Get(id)->Locked);
  EXPECT_TRUE(auth_.Login("worker-bee", kPassword, "", ""));

  // Revoke.
  ASSERT_TRUE(svc_.RevokeSessions(admin_, id));
  // Revoking deletes all sessions and is audited with no new_values.
  EXPECT_EQ(Sessions(id), 0);
  EXPECT_TRUE(AuditNew(id, "user.revoke_sessions").is_null());

  // Reset: a new temporary password, the old one no longer works.
  ASSERT_TRUE(auth_.Login("worker-bee", kPassword, "", ""));
  // The session opened just before shows that a reset removes sessions too.
  auto temp = svc_.ResetPassword(admin_, id);
  ASSERT_TRUE(temp) << temp.error().text();
  EXPECT_EQ(Sessions(id), 0);
  EXPECT_FALSE(auth_.Login("worker-bee", kPassword, "", ""));
  auto login = auth_.Login("worker-bee", *temp, "", "");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->user.FirstLogin);
  EXPECT_TRUE(AuditNew(id, "user.password_reset").is_null());
}

TEST_F(UserService, Permissions) {
  const std::string mgr = AddRaw("perm-mgr", "manager");
  // An administrator's permissions report all 14 keys as allowed.
  auto p = svc_.GetPermissions(admin_.ID);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Role, "admin");
  EXPECT_EQ(p->Allowed.size(), 14u);
  for (const auto& [k, v] : p->Allowed) EXPECT_TRUE(v) << k;
  // Permissions can only be set on managers; an administrator is refused with this message.
  auto onAdmin = svc_.SetPermissions(admin_, admin_.ID, {{"employees.read", false}});
  ASSERT_FALSE(onAdmin);
  EXPECT_EQ(onAdmin.error().text(), "permissions apply to managers; administrators retain full access");

  // One unknown key, devices.read here, rejects the whole call, and nothing is stored for the
  // user.
  auto unknown = svc_.SetPermissions(admin_, mgr, {{"employees.read", false}, {"devices.read", false}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown permission");
  EXPECT_EQ(Count("SELECT count(*) FROM user_permissions WHERE user_id = $1", mgr), 0);

  // Calls merge. The second call changes only reports.write, so employees.read stays false, and
  // employees.write, never set, reads as allowed.
  ASSERT_TRUE(svc_.SetPermissions(admin_, mgr, {{"employees.read", false}, {"reports.write", false}}));
  ASSERT_TRUE(svc_.SetPermissions(admin_, mgr, {{"reports.write", true}}));
  p = svc_.GetPermissions(mgr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Role, "manager");
  EXPECT_FALSE(p->Allowed["employees.read"]);
  EXPECT_TRUE(p->Allowed["reports.write"]);
  EXPECT_TRUE(p->Allowed["employees.write"]);
  // The audit record holds only the values given in the latest call.
  EXPECT_EQ(AuditNew(mgr, "user.permissions.update"), Json({{"reports.write", true}}));
  // An empty map is accepted.
  ASSERT_TRUE(svc_.SetPermissions(admin_, mgr, {}));

  EXPECT_TRUE(Is(svc_.GetPermissions("6f1c2d4e-0000-4000-8000-000000000000").error(), ErrNotFound()));
  EXPECT_TRUE(Is(svc_.SetPermissions(admin_, "6f1c2d4e-0000-4000-8000-000000000000", {}).error(), ErrNotFound()));
}

// Filters are search text, role and status, and an empty field means no filter. Results come back
// in user-name order.
TEST_F(UserService, ListFiltersAndOrder) {
  AddRaw("list-zed", "manager", "disabled");
  const std::string b = AddRaw("list-bob", "manager");
  ASSERT_TRUE(pool_->Exec("UPDATE users SET full_name = 'bob Lister', email = 'Bob@Example.com' WHERE id = $1", b));
  const std::string a = AddRaw("list-amy", "manager");
  ASSERT_TRUE(pool_->Exec("UPDATE users SET full_name = 'Amy Lister' WHERE id = $1", a));

  auto names = [&](ListFilter f) {
    std::vector<std::string> out;
    auto l = svc_.List(f);
    EXPECT_TRUE(l) << l.error().text();
    for (const auto& v : *l) out.push_back(v.user.Username);
    return out;
  };
  // The search is trimmed and ignores case, and it matches full names, so the two users whose full
  // names contain it are found and the third is not.
  EXPECT_EQ(names({"  LISTER ", "", ""}), (std::vector<std::string>{"list-amy", "list-bob"}));
  // The role filter alone keeps disabled accounts in the result.
  EXPECT_EQ(names({"list-", "manager", ""}), (std::vector<std::string>{"list-amy", "list-bob", "list-zed"}));
  EXPECT_EQ(names({"list-", "", "disabled"}), (std::vector<std::string>{"list-zed"}));
  // The search also matches part of the email, ignoring case.
  EXPECT_EQ(names({"bob@example", "", ""}), (std::vector<std::string>{"list-bob"}));
  // The search is a plain substring: "%" is no wildcard.
  EXPECT_TRUE(names({"list%", "", ""}).empty());
}

}  // namespace
}  // namespace kestrelon::user
