/*
 * Implements user administration on PostgreSQL. Reads join each user row with its departments, its
 * lock state and its live session count. Every change opens a transaction, locks the target row,
 * applies its statements, writes its audit event in that same transaction and commits last, so an
 * early return leaves nothing committed. Role changes and disables also take an advisory
 * transaction lock before the row lock and count the other active administrators, so the last
 * active administrator cannot be removed. Sentinel errors let the handlers choose the status;
 * other failures carry a prefixed message.
 */
#include "user/service.h"

#include <algorithm>

#include "audit/audit.h"
#include "auth/password.h"
#include "auth/user_row.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/locks.h"
#include "db/sqlstate.h"
#include "rbac/permissions.h"

namespace kestrelon::user {

namespace {

// Every change that could remove an active administrator (a role change, a
// disable) takes this transaction lock before reading the count of the
// others, so two such changes cannot each believe the other admin remains.
constexpr int64_t kAdminGuardLockKey = db::locks::kLastAdministrator;

// $1: now. The departments as [[id, name], ...] ordered by name.
const std::string kSelectView = "SELECT " + std::string(auth::kUserColumns) + R"sql(,
  COALESCE((SELECT json_agg(json_build_array(d.id::text, d.name) ORDER BY d.name, d.id)
            FROM user_departments ud JOIN departments d ON d.id = ud.department_id
            WHERE ud.user_id = u.id), '[]'::json)::text,
  COALESCE(u.locked_until > $1::timestamptz, false),
  (SELECT count(*) FROM sessions s WHERE s.user_id = u.id AND s.expires_at > $1::timestamptz)
FROM users u)sql";

// $2 is the id. The user columns come first, so ScanView finds the three extra columns at
// kUserColumnCount, +1 and +2.
const std::string kSelectOneView = kSelectView + " WHERE u.id = $2::uuid";

// An empty $2, $3 or $4 turns its test off. The search is a lower-cased substring test over
// username, full name and email joined with spaces: username "asmith" and full name "Ann Smith"
// give "asmith ann smith ...", so "ann smith" matches. The final u.id key keeps equal names in a
// fixed order.
const std::string kSelectViewList = kSelectView + R"sql(
WHERE ($2 = '' OR u.role = $2)
  AND ($3 = '' OR u.status = $3)
  AND ($4 = '' OR strpos(lower(u.username || ' ' || u.full_name || ' ' || COALESCE(u.email, '')), lower($4)) > 0)
ORDER BY u.status, lower(u.full_name), u.id)sql";

// Counts department rows, not ids, so the count equals the list length only when each id, given
// once, names an existing active department.
constexpr std::string_view kCountActiveDepartments =
    "SELECT count(*) FROM departments WHERE id = ANY($1::uuid[]) AND is_active";

// Every new user starts active with first_login set, and an empty email is stored as NULL. Create
// reads any unique violation from this insert as ErrUsernameTaken.
constexpr std::string_view kInsertUser = R"sql(
INSERT INTO users (username, password_hash, full_name, email, role, status, first_login, created_at, updated_at)
VALUES ($1, $2, $3, NULLIF($4, ''), $5, 'active', true, $6::timestamptz, $6::timestamptz)
RETURNING id::text)sql";

// Assignments are replaced as a whole: every row is deleted, then the new list is inserted from
// the unnested array.
constexpr std::string_view kDeleteAssignments = "DELETE FROM user_departments WHERE user_id = $1::uuid";
constexpr std::string_view kInsertAssignments =
    "INSERT INTO user_departments (user_id, department_id) SELECT $1::uuid, unnest($2::uuid[])";

constexpr std::string_view kLockRoleStatus = "SELECT role, status FROM users WHERE id = $1::uuid FOR UPDATE";
// The target is excluded, so a count of 0 means the target is the only active administrator.
constexpr std::string_view kCountOtherActiveAdmins =
    "SELECT count(*) FROM users WHERE role = 'admin' AND status = 'active' AND id <> $1::uuid";

// Leaves username, status and password untouched; status and password have their own statements
// below.
constexpr std::string_view kUpdateUser = R"sql(
UPDATE users SET full_name = $2, email = NULLIF($3, ''), role = $4, updated_at = $5::timestamptz
WHERE id = $1::uuid)sql";

// Enabling also clears failed_logins and locked_until, so a re-enabled user does not stay locked.
// Disabling leaves both as they are.
constexpr std::string_view kSetStatus = R"sql(
UPDATE users
SET status = $2, updated_at = $3::timestamptz,
    failed_logins = CASE WHEN $2 = 'active' THEN 0 ELSE failed_logins END,
    locked_until = CASE WHEN $2 = 'active' THEN NULL ELSE locked_until END
WHERE id = $1::uuid)sql";

constexpr std::string_view kDeleteSessions = "DELETE FROM sessions WHERE user_id = $1::uuid";
constexpr std::string_view kLockUsername = "SELECT username FROM users WHERE id = $1::uuid FOR UPDATE";
constexpr std::string_view kLockUser = "SELECT 1 FROM users WHERE id = $1::uuid FOR UPDATE";

// Sets first_login back to true and clears the failed-login count and the lock, in the same write
// as the new hash.
constexpr std::string_view kResetPassword = R"sql(
UPDATE users SET password_hash = $2, first_login = true, failed_logins = 0, locked_until = NULL,
                 updated_at = $3::timestamptz
WHERE id = $1::uuid)sql";

constexpr std::string_view kUnlock =
    "UPDATE users SET failed_logins = 0, locked_until = NULL, updated_at = $2::timestamptz WHERE id = $1::uuid";

constexpr std::string_view kSelectRole = "SELECT role FROM users WHERE id = $1::uuid";
// Used by SetPermissions to hold the row while the role is checked. kSelectRole reads it without a
// lock for GetPermissions.
constexpr std::string_view kLockRole = "SELECT role FROM users WHERE id = $1::uuid FOR UPDATE";
constexpr std::string_view kSelectOverrides =
    "SELECT permission, allowed FROM user_permissions WHERE user_id = $1::uuid";
// Keeps one row per user and permission; a repeated write replaces allowed.
constexpr std::string_view kUpsertOverride = R"sql(
INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1::uuid, $2, $3)
ON CONFLICT (user_id, permission) DO UPDATE SET allowed = EXCLUDED.allowed)sql";

// A PostgreSQL array literal of canonical UUIDs (only hex digits and dashes,
// so nothing needs quoting).
std::string UuidArray(const std::vector<std::string>& ids) {
  // ["a-1", "b-2"] gives "{a-1,b-2}". Both callers return before passing an empty list.
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  return out + "}";
}

// The hash is cleared so no view carries it into JSON or into audit values. The department column
// holds [id, name] pairs; if it does not parse as an array, both lists stay empty.
View ScanView(const pqxx::row& row) {
  View v;
  v.user = auth::ScanUser(row);
  v.user.PasswordHash.clear();
  const int n = auth::kUserColumnCount;
  if (auto depts = ParseJson(row[n].c_str()); depts && depts->is_array()) {
    for (const auto& d : *depts) {
      v.DepartmentIDs.push_back(d.at(0).get<std::string>());
      v.Departments.push_back(d.at(1).get<std::string>());
    }
  }
  v.Locked = row[n + 1].as<bool>();
  v.ActiveSessions = row[n + 2].as<int>();
  return v;
}

// The values an audit event records of a user.
Json AuditValues(const View& v) {
  // Records the stored fields and department ids only, not the names, the lock state or the
  // session count, which change without an edit.
  Json ids = Json::array();
  for (const auto& id : v.DepartmentIDs) ids.push_back(id);
  Json j = Json::object();
  j["username"] = v.user.Username;
  j["full_name"] = v.user.FullName;
  j["email"] = v.user.Email;
  j["role"] = v.user.Role;
  j["status"] = v.user.Status;
  j["department_ids"] = std::move(ids);
  return j;
}

audit::Event UserEvent(const Actor& actor, std::string action, std::string_view id) {
  audit::Event ev;
  ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = "user";
  ev.EntityID = std::string(id);
  return ev;
}

// Like Get, but inside the transaction, so it sees that transaction's own uncommitted writes.
// Create and Update rely on this for their after-state.
Result<View> ReadView(db::Tx& tx, std::string_view id, Instant now) {
  auto rows = tx.Exec(kSelectOneView, db::TimeParam(now), std::string(id));
  if (!rows) return Fail("failed to read user: ", rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  return ScanView((*rows)[0]);
}

// The department list a user will have: none for administrators; for a
// manager the list without repeats, every department existing and active.
Result<std::vector<std::string>> CheckDepartments(db::Tx& tx, const Input& in) {
  // An administrator gets an empty list whatever was sent, so promoting a manager to admin deletes
  // their assignments through StoreDepartments. Any other role keeps its list with repeats dropped
  // in first order: [A, B, A] becomes [A, B], and the count must then be 2.
  std::vector<std::string> ids;
  if (in.Role == "admin") return ids;
  for (const auto& id : in.DepartmentIDs) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  if (ids.empty()) return ids;
  auto n = tx.ExecRow(kCountActiveDepartments, UuidArray(ids));
  if (!n) return Fail("failed to check departments: ", n.error());
  if ((*n)[0].as<size_t>() != ids.size()) return PlainError("One or more departments do not exist or are inactive");
  return ids;
}

Status StoreDepartments(db::Tx& tx, std::string_view userID, const std::vector<std::string>& ids) {
  if (auto ok = tx.Exec(kDeleteAssignments, std::string(userID)); !ok) {
    return Fail("failed to store departments: ", ok.error());
  }
  if (ids.empty()) return {};
  if (auto ok = tx.Exec(kInsertAssignments, std::string(userID), UuidArray(ids)); !ok) {
    return Fail("failed to store departments: ", ok.error());
  }
  return {};
}

// Locks the target row after the administrator guard; ErrNotFound when absent.
Result<std::pair<std::string, std::string>> LockRoleStatus(db::Tx& tx, std::string_view id) {
  // The advisory lock is taken before the row lock in both callers, so concurrent guarded changes
  // queue on it in the same order.
  if (auto ok = db::AdvisoryXactLock(tx, kAdminGuardLockKey); !ok) return Fail("failed to lock users: ", ok.error());
  auto rows = tx.Exec(kLockRoleStatus, std::string(id));
  if (!rows) return Fail("failed to read user: ", rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  return std::pair<std::string, std::string>{(*rows)[0][0].c_str(), (*rows)[0][1].c_str()};
}

// ErrLastAdmin when the target is an active administrator and no other is.
Status KeepOneAdmin(db::Tx& tx, std::string_view id, const std::string& role, const std::string& status) {
  // Only an active administrator losing its role or status is guarded. With active admins A and B,
  // disabling A counts one other and passes; disabling B afterwards counts none and fails.
  if (role != "admin" || status != "active") return {};
  auto n = tx.ExecRow(kCountOtherActiveAdmins, std::string(id));
  if (!n) return Fail("failed to count administrators: ", n.error());
  if ((*n)[0].as<int64_t>() == 0) return Fail(ErrLastAdmin());
  return {};
}

Status Commit(db::Tx& tx, std::string_view what) {
  if (auto ok = tx.Commit(); !ok) return Fail("failed to commit " + std::string(what) + ": ", ok.error());
  return {};
}

}  // namespace

// Function-local statics give each sentinel a single object, whose address the handlers' ErrorMaps
// hold.
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("user not found");
  return e;
}
const Error& ErrUsernameTaken() {
  static const Error e = Error::Sentinel("that username is already in use");
  return e;
}
const Error& ErrSelf() {
  static const Error e = Error::Sentinel("you cannot do that to your own account");
  return e;
}
const Error& ErrLastAdmin() {
  static const Error e = Error::Sentinel("at least one active administrator must remain");
  return e;
}

// The id and name arrays keep the same index order, as the view query built them.
Json ToJson(const View& v) {
  Json j = models::ToJson(v.user);
  Json ids = Json::array();
  for (const auto& id : v.DepartmentIDs) ids.push_back(id);
  Json names = Json::array();
  for (const auto& n : v.Departments) names.push_back(n);
  j["department_ids"] = std::move(ids);
  j["departments"] = std::move(names);
  j["locked"] = v.Locked;
  j["active_sessions"] = v.ActiveSessions;
  return j;
}

// A null TimeSource falls back to SystemNow, so now_ can always be called.
Service::Service(std::shared_ptr<db::Pool> pool, TimeSource now)
    : pool_(std::move(pool)), now_(now ? std::move(now) : TimeSource(SystemNow)) {}

Result<std::vector<View>> Service::List(const ListFilter& f) const {
  auto rows = pool_->Exec(kSelectViewList, db::TimeParam(now_()), f.Role, f.Status, std::string(TrimSpace(f.Search)));
  if (!rows) return Fail("failed to list users: ", rows.error());
  std::vector<View> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(ScanView(row));
  return out;
}

// An id that is not a UUID is answered as not found before any query, so the ::uuid cast never
// sees it.
Result<View> Service::Get(std::string_view id) const {
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto rows = pool_->Exec(kSelectOneView, db::TimeParam(now_()), std::string(id));
  if (!rows) return Fail("failed to read user: ", rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  return ScanView((*rows)[0]);
}

// The password is generated and hashed before the transaction opens, so the transaction does not
// span that work. The plain text is returned only through Created.
Result<Created> Service::Create(const Actor& actor, Input raw) const {
  auto in = ValidateInput(std::move(raw), true);
  if (!in) return Fail(in.error());
  auto temporary = auth::GenerateTemporaryPassword(in->Username);
  if (!temporary) return Fail("failed to create user: ", temporary.error());
  auto hash = auth::HashPassword(*temporary);
  if (!hash) return Fail("failed to create user: ", hash.error());

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to create user: ", tx.error());
  const Instant now = now_();
  // Departments are checked before the insert, so a bad list stops the creation with no row
  // written.
  auto depts = CheckDepartments(*tx, *in);
  if (!depts) return Fail(depts.error());
  auto row = tx->ExecRow(kInsertUser, in->Username, *hash, in->FullName, in->Email, in->Role, db::TimeParam(now));
  if (!row) {
    if (row.error().sqlstate() == db::sqlstate::kUniqueViolation) return Fail(ErrUsernameTaken());
    return Fail("failed to create user: ", row.error());
  }
  const std::string id = (*row)[0].c_str();
  if (auto ok = StoreDepartments(*tx, id, *depts); !ok) return Fail(ok.error());
  // The view is read back inside the transaction, so the audit records what was stored: the
  // normalised username and a null email.
  auto view = ReadView(*tx, id, now);
  if (!view) return Fail(view.error());

  audit::Event ev = UserEvent(actor, "user.create", id);
  ev.NewValues = AuditValues(*view);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = Commit(*tx, "user creation"); !ok) return Fail(ok.error());
  return Created{std::move(*view), std::move(*temporary)};
}

Result<View> Service::Update(const Actor& actor, std::string_view id, Input raw) const {
  auto in = ValidateInput(std::move(raw), false);
  if (!in) return Fail(in.error());
  if (!IsUUID(id)) return Fail(ErrNotFound());

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to update user: ", tx.error());
  const Instant now = now_();
  auto current = LockRoleStatus(*tx, id);
  if (!current) return Fail(current.error());
  const auto& [role, status] = *current;
  // Only a change of role is guarded. Changing one's own role is ErrSelf, and demoting the last
  // active administrator is ErrLastAdmin; edits that keep the role skip both, even on one's own
  // account.
  if (in->Role != role) {
    if (id == actor.ID) return Fail(ErrSelf());
    if (auto ok = KeepOneAdmin(*tx, id, role, status); !ok) return Fail(ok.error());
  }
  auto depts = CheckDepartments(*tx, *in);
  if (!depts) return Fail(depts.error());
  // The before-state is read after the row lock, so no other change can slip in between it and the
  // UPDATE.
  auto before = ReadView(*tx, id, now);
  if (!before) return Fail(before.error());

  if (auto ok = tx->Exec(kUpdateUser, std::string(id), in->FullName, in->Email, in->Role, db::TimeParam(now)); !ok) {
    return Fail("failed to update user: ", ok.error());
  }
  if (auto ok = StoreDepartments(*tx, id, *depts); !ok) return Fail(ok.error());
  auto after = ReadView(*tx, id, now);
  if (!after) return Fail(after.error());

  audit::Event ev = UserEvent(actor, "user.update", id);
  ev.PreviousValues = AuditValues(*before);
  ev.NewValues = AuditValues(*after);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = Commit(*tx, "user update"); !ok) return Fail(ok.error());
  return after;
}

// The status text is checked before the id, so a bad status wins over a bad id.
Result<std::string> Service::SetStatus(const Actor& actor, std::string_view id, std::string_view status) const {
  if (status != "active" && status != "disabled") return PlainError("Status must be active or disabled");
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to change status: ", tx.error());
  auto current = LockRoleStatus(*tx, id);
  if (!current) return Fail(current.error());
  const auto& [role, oldStatus] = *current;
  // Disabling oneself is ErrSelf, and the user's sessions end in the same transaction. A disabled
  // administrator passes KeepOneAdmin because its stored status is not active. Setting the status
  // a user already has still writes and audits.
  if (status == "disabled") {
    if (id == actor.ID) return Fail(ErrSelf());
    if (auto ok = KeepOneAdmin(*tx, id, role, oldStatus); !ok) return Fail(ok.error());
    if (auto ok = tx->Exec(kDeleteSessions, std::string(id)); !ok) return Fail("failed to end sessions: ", ok.error());
  }
  if (auto ok = tx->Exec(kSetStatus, std::string(id), std::string(status), db::TimeParam(now_())); !ok) {
    return Fail("failed to change status: ", ok.error());
  }
  audit::Event ev = UserEvent(actor, status == "active" ? "user.enable" : "user.disable", id);
  ev.PreviousValues = Json{{"status", oldStatus}};
  ev.NewValues = Json{{"status", std::string(status)}};
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = Commit(*tx, "status change"); !ok) return Fail(ok.error());
  return std::string(status);
}

// The self check compares the raw strings before the UUID check.
Result<std::string> Service::ResetPassword(const Actor& actor, std::string_view id) const {
  if (id == actor.ID) return Fail(ErrSelf());
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to reset password: ", tx.error());
  // Locks the row and reads the username, which the password generator is given.
  auto rows = tx->Exec(kLockUsername, std::string(id));
  if (!rows) return Fail("failed to reset password: ", rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  const std::string username = (*rows)[0][0].c_str();
  auto temporary = auth::GenerateTemporaryPassword(username);
  if (!temporary) return Fail("failed to reset password: ", temporary.error());
  auto hash = auth::HashPassword(*temporary);
  if (!hash) return Fail("failed to reset password: ", hash.error());
  if (auto ok = tx->Exec(kResetPassword, std::string(id), *hash, db::TimeParam(now_())); !ok) {
    return Fail("failed to reset password: ", ok.error());
  }
  // Every session ends with the reset, so no earlier sign-in outlives the old password.
  if (auto ok = tx->Exec(kDeleteSessions, std::string(id)); !ok) return Fail("failed to end sessions: ", ok.error());
  if (auto ok = audit::LogTx(*tx, UserEvent(actor, "user.password_reset", id)); !ok) return Fail(ok.error());
  if (auto ok = Commit(*tx, "password reset"); !ok) return Fail(ok.error());
  return std::move(*temporary);
}

// Unlike reset and revoke, unlocking one's own account is allowed. The audit event records no
// values.
Status Service::Unlock(const Actor& actor, std::string_view id) const {
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to unlock user: ", tx.error());
  auto rows = tx->Exec(kLockUser, std::string(id));
  if (!rows) return Fail("failed to unlock user: ", rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  if (auto ok = tx->Exec(kUnlock, std::string(id), db::TimeParam(now_())); !ok) {
    return Fail("failed to unlock user: ", ok.error());
  }
  if (auto ok = audit::LogTx(*tx, UserEvent(actor, "user.unlock", id)); !ok) return Fail(ok.error());
  return Commit(*tx, "unlock");
}

// Ending one's own sessions is refused as ErrSelf.
Status Service::RevokeSessions(const Actor& actor, std::string_view id) const {
  if (id == actor.ID) return Fail(ErrSelf());
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to revoke sessions: ", tx.error());
  auto rows = tx->Exec(kLockUser, std::string(id));
  if (!rows) return Fail("failed to revoke sessions: ", rows.error());
  if (rows->empty()) return Fail(ErrNotFound());
  if (auto ok = tx->Exec(kDeleteSessions, std::string(id)); !ok) return Fail("failed to revoke sessions: ", ok.error());
  if (auto ok = audit::LogTx(*tx, UserEvent(actor, "user.revoke_sessions", id)); !ok) return Fail(ok.error());
  return Commit(*tx, "session revocation");
}

// Reads outside a transaction. Every known key starts as true, and stored override rows then
// replace their keys: with no rows, every key answers true. This holds for any role, since only
// SetPermissions checks the role.
Result<Permissions> Service::GetPermissions(std::string_view id) const {
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto role = pool_->Exec(kSelectRole, std::string(id));
  if (!role || role->empty()) return Fail(ErrNotFound());
  Permissions p;
  p.Role = (*role)[0][0].c_str();
  for (const auto& key : rbac::PermissionKeys()) p.Allowed[key] = true;
  auto rows = pool_->Exec(kSelectOverrides, std::string(id));
  if (!rows) return Fail("failed to read permissions: ", rows.error());
  for (const auto& row : *rows) p.Allowed[row[0].c_str()] = row[1].as<bool>();
  return p;
}

Status Service::SetPermissions(const Actor& actor, std::string_view id,
                               const std::map<std::string, bool>& permissions) const {
  // Every key is checked before the transaction opens, so one unknown key rejects the whole map
  // with nothing written.
  for (const auto& [key, allowed] : permissions) {
    if (!rbac::IsPermissionKey(key)) return PlainError("unknown permission");
  }
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to update permissions: ", tx.error());
  auto role = tx->Exec(kLockRole, std::string(id));
  if (!role) return Fail("failed to update permissions: ", role.error());
  if (role->empty()) return Fail(ErrNotFound());
  // The role is checked under the row lock, so a concurrent role change cannot slip between the
  // check and the writes.
  if (std::string((*role)[0][0].c_str()) != "manager") {
    return PlainError("permissions apply to managers; administrators retain full access");
  }
  // Each given key is upserted; keys not given keep their existing rows. The audit records only
  // the values given.
  for (const auto& [key, allowed] : permissions) {
    if (auto ok = tx->Exec(kUpsertOverride, std::string(id), key, allowed); !ok) {
      return Fail("failed to update permissions: ", ok.error());
    }
  }
  audit::Event ev = UserEvent(actor, "user.permissions.update", id);
  Json given = Json::object();
  for (const auto& [key, allowed] : permissions) given[key] = allowed;
  ev.NewValues = std::move(given);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  return Commit(*tx, "permission update");
}

}  // namespace kestrelon::user
