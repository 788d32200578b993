/*
 * Stores departments and positions through one shared path. A Kind holds each kind's statements
 * and scanner. Create, Update and SetActive all go through ChangeAndAudit, which runs the
 * statement, writes the audit event and commits in one transaction. Only Update normalises code
 * and name first. The lists read straight from the pool: departments filtered by the rbac scope
 * array, positions not. Service holds the pool and a Checker built on the same pool, which answers
 * DepartmentScope.
 */
#include "org/service.h"

#include "audit/audit.h"
#include "common/text.h"
#include "db/scan.h"
#include "org/org_row.h"

namespace kestrelon::org {

namespace {

// The statements of one kind of row (departments or positions), which share
// their whole life cycle: $1 code, $2 name, $3 the optional link (parent or
// department) on insert; $1 id first on update and status change. Each
// returns the stored row.
template <class Record>
struct Kind {
  std::string_view noun;  // entity type and first word of the audit action
  std::string insert;
  std::string update;
  std::string setActive;
  Record (*scan)(const pqxx::row&, int);
};

// A function-local static, so the statements, each joined with the column list, are built once on
// first call. Insert takes the parent as $3; update takes it as $4 after the id.
const Kind<models::Department>& Departments() {
  static const std::string cols(kDepartmentColumns);
  static const Kind<models::Department> k{
      "department",
      "INSERT INTO departments AS d (code, name, parent_id) VALUES ($1, $2, $3::uuid) RETURNING " + cols,
      "UPDATE departments AS d SET code = $2, name = $3, parent_id = $4::uuid, updated_at = now() "
      "WHERE d.id = $1::uuid RETURNING " + cols,
      "UPDATE departments AS d SET is_active = $2, updated_at = now() WHERE d.id = $1::uuid RETURNING " + cols,
      ScanDepartment,
  };
  return k;
}

const Kind<models::Position>& Positions() {
  static const std::string cols(kPositionColumns);
  static const Kind<models::Position> k{
      "position",
      "INSERT INTO positions AS p (code, name, department_id) VALUES ($1, $2, $3::uuid) RETURNING " + cols,
      "UPDATE positions AS p SET code = $2, name = $3, department_id = $4::uuid, updated_at = now() "
      "WHERE p.id = $1::uuid RETURNING " + cols,
      "UPDATE positions AS p SET is_active = $2, updated_at = now() WHERE p.id = $1::uuid RETURNING " + cols,
      ScanPosition,
  };
  return k;
}

// With an empty scope array the first test holds and every department is returned; otherwise only
// ids in the array match. Ordering by id after name keeps departments with the same name in a
// fixed order.
const std::string kListDepartments = "SELECT " + std::string(kDepartmentColumns) +
                                     " FROM departments d WHERE ($1::uuid[] = '{}' OR d.id = ANY($1::uuid[]))"
                                     " ORDER BY d.name, d.id";
const std::string kListPositions =
    "SELECT " + std::string(kPositionColumns) + " FROM positions p ORDER BY p.name, p.id";

// For example, ("update", "department", " status") gives "failed to update department status: ".
std::string Prefix(std::string_view verb, std::string_view noun, std::string_view tail = {}) {
  return "failed to " + std::string(verb) + " " + std::string(noun) + std::string(tail) + ": ";
}

// Runs `stmt` in one transaction, then writes the audit event `action` with
// the stored row as its new values, and commits. `prefix` names the step in
// every wrapped failure.
template <class Record, class... Args>
Result<Record> ChangeAndAudit(db::Pool& pool, const Kind<Record>& kind, const Actor& actor, std::string_view action,
                              const std::string& prefix, const std::string& stmt, Args&&... args) {
  // Every failure returns before Commit, so a change is never committed without its audit event.
  auto tx = pool.Begin();
  if (!tx) return Fail(prefix, tx.error());
  auto rec = db::ScanOne(*tx, stmt, [&](const pqxx::row& r) { return kind.scan(r, 0); }, std::forward<Args>(args)...);
  if (!rec) return Fail(prefix, rec.error());

  audit::Event ev;
  // An empty actor id is recorded as no actor rather than as an empty string.
  ev.ActorID = actor.ID.empty() ? std::nullopt : std::optional<std::string>(actor.ID);
  ev.ActorUsername = actor.Username;
  // For example, noun "department" with action "set_active" gives "department.set_active".
  ev.Action = std::string(kind.noun) + "." + std::string(action);
  ev.EntityType = std::string(kind.noun);
  ev.EntityID = rec->ID;
  ev.NewValues = models::ToJson(*rec);
  // An audit failure is passed on as it is, without the step prefix.
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(prefix, ok.error());
  return rec;
}

// Update's normalisation: both trimmed, the code in capitals, neither empty.
Status NormaliseCodeName(std::string& code, std::string& name) {
  // For example, code " ab-1 " and name "  Stores " become "AB-1" and "Stores".
  code = ToUpper(TrimSpace(code));
  name = std::string(TrimSpace(name));
  if (code.empty() || name.empty()) return PlainError("code and name are required");
  return {};
}

template <class Record>
Result<Record> Create(db::Pool& pool, const Kind<Record>& kind, const Actor& actor, const std::string& code,
                      const std::string& name, const std::optional<std::string>& link) {
  // No check is made here; code, name and link go to the insert statement unchanged.
  return ChangeAndAudit(pool, kind, actor, "create", Prefix("create", kind.noun), kind.insert, code, name, link);
}

template <class Record>
Result<Record> Update(db::Pool& pool, const Kind<Record>& kind, const Actor& actor, std::string& code,
                      std::string& name, const std::optional<std::string>& link, std::string_view id) {
  // Normalisation runs before any transaction opens, so a blank code or name returns the plain
  // error and touches no row.
  if (auto ok = NormaliseCodeName(code, name); !ok) return Fail(ok.error());
  // The id goes first to fill $1, then code, name and link fill $2 to $4.
  return ChangeAndAudit(pool, kind, actor, "update", Prefix("update", kind.noun), kind.update, std::string(id), code,
                        name, link);
}

template <class Record>
Status SetActive(db::Pool& pool, const Kind<Record>& kind, const Actor& actor, bool active, std::string_view id) {
  // The prefix reads "failed to update <noun> status: ", and active fills $2 after the id in $1.
  // The returned record is dropped, so only success or failure is kept.
  auto rec = ChangeAndAudit(pool, kind, actor, "set_active", Prefix("update", kind.noun, " status"), kind.setActive,
                            std::string(id), active);
  if (!rec) return Fail(rec.error());
  return {};
}

}  // namespace

// Members initialise in declaration order, pool_ before checker_, so pool is copied into pool_
// before checker_ takes it by move.
Service::Service(std::shared_ptr<db::Pool> pool) : pool_(pool), checker_(std::move(pool)) {}

Result<std::vector<std::string>> Service::DepartmentScope(const Actor& actor) const { return checker_.ScopeFor(actor); }

Result<std::vector<models::Department>> Service::ListDepartments(const std::vector<std::string>& scope) const {
  auto list = db::ScanAll(
      *pool_, kListDepartments, [](const pqxx::row& r) { return ScanDepartment(r); }, rbac::ScopeParam(scope));
  if (!list) return Fail("failed to list departments: ", list.error());
  return list;
}

Result<models::Department> Service::CreateDepartment(const Actor& actor, const DepartmentInput& in) const {
  return Create(*pool_, Departments(), actor, in.Code, in.Name, in.ParentID);
}

Result<models::Department> Service::UpdateDepartment(const Actor& actor, DepartmentInput in,
                                                     std::string_view id) const {
  return Update(*pool_, Departments(), actor, in.Code, in.Name, in.ParentID, id);
}

Status Service::SetDepartmentActive(const Actor& actor, bool active, std::string_view id) const {
  return SetActive(*pool_, Departments(), actor, active, id);
}

Result<std::vector<models::Position>> Service::ListPositions() const {
  // Positions are read with no parameters, so inactive ones are included too.
  auto list = db::ScanAll(*pool_, kListPositions, [](const pqxx::row& r) { return ScanPosition(r); });
  if (!list) return Fail("failed to list positions: ", list.error());
  return list;
}

Result<models::Position> Service::CreatePosition(const Actor& actor, const PositionInput& in) const {
  return Create(*pool_, Positions(), actor, in.Code, in.Name, in.DepartmentID);
}

Result<models::Position> Service::UpdatePosition(const Actor& actor, PositionInput in, std::string_view id) const {
  return Update(*pool_, Positions(), actor, in.Code, in.Name, in.DepartmentID, id);
}

Status Service::SetPositionActive(const Actor& actor, bool active, std::string_view id) const {
  return SetActive(*pool_, Positions(), actor, active, id);
}

}  // namespace kestrelon::org
