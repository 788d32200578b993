// Employees: creation, editing, status, lists, profile and figures.
#include "employee/service.h"

#include "attendance/service/review_rows.h"
#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/params.h"
#include "db/scan.h"
#include "db/sqlstate.h"
#include "employee/employee_row.h"

namespace kestrelon::employee {

namespace {

using namespace std::chrono_literals;

// $1: employee id, $2: today (the date that decides the current clock code).
const std::string kSelectByID = "SELECT " + std::string(kEmployeeColumns) + ", " +
                                std::string(kEmployeeDisplayColumns) + " FROM employees e " +
                                EmployeeDisplayJoins("$2") + " WHERE e.id = $1::uuid";

// $1 scope (uuid[] literal, '{}' for none), $2 today, $3 department id, $4
// position id, $5 employment type, $6 status, $7 clock mapped ("yes", "no"
// or ''), $8 search text; '' skips a filter. The search keeps its pattern
// characters, as the list has always matched.
const std::string kSelectList = "SELECT " + std::string(kEmployeeColumns) + ", " +
                                std::string(kEmployeeDisplayColumns) + " FROM employees e " +
                                EmployeeDisplayJoins("$2") + R"sql(
WHERE ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
  AND ($3 = '' OR e.department_id = NULLIF($3, '')::uuid)
  AND ($4 = '' OR e.position_id = NULLIF($4, '')::uuid)
  AND ($5 = '' OR e.employment_type = $5)
  AND ($6 = '' OR e.status = $6)
  AND ($7 = '' OR ($7 = 'yes') = (COALESCE(cc.code, '') <> ''))
  AND ($8 = '' OR e.employee_code ILIKE '%' || $8 || '%' OR e.first_name ILIKE '%' || $8 || '%'
       OR e.last_name ILIKE '%' || $8 || '%' OR COALESCE(e.work_email, '') ILIKE '%' || $8 || '%')
ORDER BY e.employee_code, e.id)sql";

// Used by Create inside its transaction before the insert. A code inserted by another creation
// after this check is still caught, because the insert's ON CONFLICT then returns no row.
constexpr std::string_view kCodeExists = "SELECT EXISTS (SELECT 1 FROM employees WHERE employee_code = $1)";
// Leaves the edited employee's own row out, so keeping one's current code passes. Any other row
// holding the code blocks the change.
constexpr std::string_view kOtherHasCode =
    "SELECT EXISTS (SELECT 1 FROM employees WHERE employee_code = $1 AND id <> $2::uuid)";

// A code inserted by a concurrent creation after the check is answered like
// one found by it.
constexpr std::string_view kInsertEmployee = R"sql(
INSERT INTO employees (employee_code, first_name, last_name, preferred_name, department_id, position_id,
                       employment_type, hire_date, status, work_email, work_phone, notes)
VALUES ($1, $2, $3, NULLIF($4, ''), $5::uuid, $6::uuid, $7, $8::date, $9, NULLIF($10, ''), NULLIF($11, ''),
        NULLIF($12, ''))
ON CONFLICT (employee_code) DO NOTHING
RETURNING id::text, created_at, updated_at)sql";

// The status is not written here; only kSetStatus changes it. Empty optional texts become NULL. No
// matching id gives zero affected rows, which Update reports as ErrNotFound.
constexpr std::string_view kUpdateEmployee = R"sql(
UPDATE employees
SET employee_code = $2, first_name = $3, last_name = $4, preferred_name = NULLIF($5, ''), department_id = $6::uuid,
    position_id = $7::uuid, employment_type = $8, hire_date = $9::date, termination_date = $10::date,
    work_email = NULLIF($11, ''), work_phone = NULLIF($12, ''), notes = NULLIF($13, ''), updated_at = now()
WHERE id = $1::uuid)sql";

// The termination date is bound as NULL whenever SetStatus has cleared it, so a non-terminated
// status also wipes a stored date.
constexpr std::string_view kSetStatus =
    "UPDATE employees SET status = $2, termination_date = $3::date, updated_at = now() WHERE id = $1::uuid";

// Only users linked directly to the department through user_departments, with role manager and
// status active. The id breaks ties between equal names, so the order stays stable.
constexpr std::string_view kSelectManagers = R"sql(
SELECT u.id::text, u.full_name, COALESCE(u.email, '')
FROM users u JOIN user_departments ud ON ud.user_id = u.id
WHERE ud.department_id = $1::uuid AND u.role = 'manager' AND u.status = 'active'
ORDER BY u.full_name, u.id)sql";

// $1 employee, $2 the first date counted.
constexpr std::string_view kSelectStats = R"sql(
SELECT COALESCE(sum(worked_minutes), 0)::bigint,
       count(*) FILTER (WHERE day_status = 'late' OR late_minutes > 0),
       count(*) FILTER (WHERE day_status = 'absent' OR is_absent),
       (SELECT count(*) FROM attendance_exceptions x WHERE x.employee_id = $1::uuid AND x.status = 'open')
FROM attendance_days
WHERE employee_id = $1::uuid AND work_date >= $2::date)sql";

// Both date bounds are inclusive, and rows come newest first; ScanDay relies on the kDayColumns
// layout selected here.
const std::string kSelectAttendance =
    "SELECT " + std::string(attendance::kDayColumns) + std::string(attendance::kDayFrom) + R"sql(
WHERE d.employee_id = $1::uuid AND d.work_date >= $2::date AND d.work_date <= $3::date
ORDER BY d.work_date DESC)sql";

// GetStats counts from Today() minus 14 days, inclusive. On day 20 of a month, for example, from
// is day 6, so days 6 through 20 are counted: 15 dates, plus any later dated rows.
constexpr int kStatsDays = 14;
// The default start of ListAttendance is the site date of now minus 30 days.
constexpr int kAttendanceDaysBack = 30;

// The employee columns come first, and the display columns start at offset kEmployeeColumnCount.
// This matches the SELECT order of kSelectByID and kSelectList.
models::Employee ScanFull(const pqxx::row& r) {
  models::Employee e = ScanEmployee(r);
  ScanEmployeeDisplay(r, kEmployeeColumnCount, e);
  return e;
}

// An empty actor ID leaves ActorID at its default instead of storing an empty text.
audit::Event EmployeeEvent(const Actor& actor, std::string action, std::string_view id) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = "employee";
  ev.EntityID = std::string(id);
  return ev;
}

// The names joined for display are read, never taken from a request.
void ClearDisplay(models::Employee& e) {
  e.DepartmentName.clear();
  e.DepartmentCode.clear();
  e.PositionName.clear();
}

// The status values an audit event records.
Json StatusValues(const std::string& status, const std::optional<Date>& termination) {
  Json j = Json::object();
  j["status"] = status;
  j["termination_date"] = models::DateValue(termination);
  return j;
}

// Turns both none and "" into none. An empty PositionID is then bound as NULL rather than as ''
// for the ::uuid cast.
std::optional<std::string> OptText(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Date parameters as text; none for an absent date.
std::optional<std::string> OptDate(const std::optional<Date>& d) { return db::DateParam(d); }

}  // namespace

// Built once on first call and returned by reference, so every caller gets the same object.
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("employee not found");
  return e;
}

const Error& ErrCodeTaken() {
  static const Error e = Error::Sentinel("employee code is already taken");
  return e;
}

// An empty time source falls back to SystemNow. The rbac checker is given the same pool.
Service::Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now)
    : pool_(pool), zone_(std::move(zone)), now_(now ? std::move(now) : TimeSource(SystemNow)), checker_(pool) {}

// Every default date in this service (stats window, creation mapping date, termination date,
// attendance range) goes through the site zone.
Date Service::Today() const { return zone_.DateOf(now_()); }

Result<std::vector<std::string>> Service::ScopeFor(const Actor& actor) const { return checker_.ScopeFor(actor); }

Result<bool> Service::IsEmployeeInScope(const Actor& actor, std::string_view employeeID) const {
  return checker_.IsEmployeeInScope(actor, employeeID);
}

// A department or position that is not a UUID becomes '', which skips that filter instead of
// failing the ::uuid cast. ClockMapped values other than "yes" or "no" skip theirs. An empty scope
// is passed as '{}', which means no restriction.
Result<std::vector<models::Employee>> Service::List(const ListFilter& f) const {
  // Canonical text: the database reads no other form the parser accepts.
  const std::string department = ParseUUID(f.DepartmentID).value_or("");
  const std::string position = ParseUUID(f.PositionID).value_or("");
  const std::string mapped = (f.ClockMapped == "yes" || f.ClockMapped == "no") ? f.ClockMapped : "";
  auto list = db::ScanAll(*pool_, kSelectList, ScanFull, rbac::ScopeParam(f.Scope), db::DateParam(Today()), department,
                          position, f.EmploymentType, f.Status, mapped, f.Search);
  if (!list) return Fail("failed to list employees: ", list.error());
  return list;
}

// A malformed id answers ErrNotFound without a query, so the ::uuid cast never sees bad text.
Result<models::Employee> Service::GetByID(std::string_view id) const {
  if (!IsUUID(id)) return Fail(ErrNotFound());
  auto e = db::ScanFirst(*pool_, kSelectByID, ScanFull, std::string(id), db::DateParam(Today()));
  if (!e) return Fail("failed to read employee: ", e.error());
  // A query that succeeds with no row is not an error from the database, but it is ErrNotFound
  // here.
  if (!*e) return Fail(ErrNotFound());
  return std::move(**e);
}

// Reuses GetByID, so an unknown employee fails with ErrNotFound before the managers of its
// department are read.
Result<EmployeeProfile> Service::GetProfile(std::string_view id) const {
  auto e = GetByID(id);
  if (!e) return Fail(e.error());
  // A manager without an e-mail address is listed with an empty one.
  auto managers = db::ScanAll(
      *pool_, kSelectManagers,
      [](const pqxx::row& r) {
        // The e-mail column is COALESCEd in SQL, so all three fields are always text.
        return DepartmentManager{r[0].c_str(), r[1].c_str(), r[2].c_str()};
      },
      e->DepartmentID);
  if (!managers) return Fail("failed to read department managers: ", managers.error());
  return EmployeeProfile{std::move(*e), std::move(*managers)};
}

// Steps run in order: validate, drop display names, insert, map the clock code, audit, commit,
// then re-read. A failure at any step returns before Commit, so nothing of the creation is
// committed.
Result<models::Employee> Service::Create(const Actor& actor, std::string_view clockUserCode,
                                         models::Employee in) const {
  auto v = ValidateEmployee(std::move(in));
  if (!v) return Fail(v.error());
  models::Employee& e = *v;
  ClearDisplay(e);
  // The trimmed code is also stored on the record so the audit NewValues show it.
  const std::string code(TrimSpace(clockUserCode));
  e.ClockUserCode = code;

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to create employee: ", tx.error());
  auto taken = tx->ExecRow(kCodeExists, e.EmployeeCode);
  if (!taken) return Fail("failed to check employee code: ", taken.error());
  // The code was found by the check, so the insert is not attempted.
  if ((*taken)[0].as<bool>()) return Fail(ErrCodeTaken());

  auto ins = tx->Exec(kInsertEmployee, e.EmployeeCode, e.FirstName, e.LastName, e.PreferredName, e.DepartmentID,
                      OptText(e.PositionID), e.EmploymentType, db::DateParam(e.HireDate), e.Status, e.WorkEmail,
                      e.WorkPhone, e.Notes);
  if (!ins) return Fail("failed to create employee: ", ins.error());
  // No returned row means ON CONFLICT skipped the insert: a concurrent creation took the code
  // after the check.
  if (ins->empty()) return Fail(ErrCodeTaken());
  e.ID = (*ins)[0][0].c_str();
  e.CreatedAt = db::GetTime((*ins)[0][1]);
  e.UpdatedAt = db::GetTime((*ins)[0][2]);

  if (!code.empty()) {
    // Maps the code for every device (no device) as of today's site date, to the id the insert
    // just returned.
    if (auto ok = MapClockCodeTx(*tx, actor, std::nullopt, code, e.ID, Today()); !ok) {
      return Fail("failed to map clock code: ", ok.error());
    }
  }
  audit::Event ev = EmployeeEvent(actor, "employee.create", e.ID);
  ev.NewValues = models::ToJson(e);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to create employee: ", ok.error());
  // The re-read runs after the commit and outside the transaction; it fills the display names and
  // the current clock code.
  return GetByID(e.ID);
}

// The clock code is cleared so the audit NewValues never carry a submitted code. GetByID both
// proves the employee exists and supplies PreviousValues.
Result<models::Employee> Service::Update(const Actor& actor, std::string_view id, models::Employee in) const {
  auto v = ValidateEmployee(std::move(in));
  if (!v) return Fail(v.error());
  models::Employee& e = *v;
  ClearDisplay(e);
  e.ClockUserCode.clear();
  auto current = GetByID(id);
  if (!current) return Fail(current.error());
  e.ID = std::string(id);

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to update employee: ", tx.error());
  auto taken = tx->ExecRow(kOtherHasCode, e.EmployeeCode, e.ID);
  if (!taken) return Fail("failed to check employee code: ", taken.error());
  if ((*taken)[0].as<bool>()) return Fail(ErrCodeTaken());
  auto upd = tx->Exec(kUpdateEmployee, e.ID, e.EmployeeCode, e.FirstName, e.LastName, e.PreferredName, e.DepartmentID,
                      OptText(e.PositionID), e.EmploymentType, db::DateParam(e.HireDate), OptDate(e.TerminationDate),
                      e.WorkEmail, e.WorkPhone, e.Notes);
  // A unique violation here means another employee took the code between the check and the update.
  if (!upd) {
    // Another employee took the code after the check.
    if (upd.error().sqlstate() == db::sqlstate::kUniqueViolation) return Fail(ErrCodeTaken());
    return Fail("failed to update employee: ", upd.error());
  }
  // The row disappeared after GetByID read it.
  if (upd->affected_rows() == 0) return Fail(ErrNotFound());
  audit::Event ev = EmployeeEvent(actor, "employee.update", e.ID);
  ev.PreviousValues = models::ToJson(*current);
  ev.NewValues = models::ToJson(e);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to update employee: ", ok.error());
  return GetByID(id);
}

// The status is trimmed and lower-cased first, so " Terminated" is accepted as "terminated".
Result<models::Employee> Service::SetStatus(const Actor& actor, std::string_view statusIn,
                                            std::optional<Date> terminationDate, std::string_view reason,
                                            std::string_view id) const {
  const std::string status = ToLower(TrimSpace(statusIn));
  if (!ValidEmployeeStatus(status)) {
    return Fail(ValidationError("status", "Status must be active, inactive, or terminated"));
  }
  auto current = GetByID(id);
  if (!current) return Fail(current.error());
  // Terminated without a date takes today's site date. Any other status drops the given date, so
  // kSetStatus stores NULL.
  if (status == "terminated") {
    if (!terminationDate) terminationDate = Today();
  } else {
    terminationDate.reset();
  }

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to update status: ", tx.error());
  if (auto ok = tx->Exec(kSetStatus, current->ID, status, OptDate(terminationDate)); !ok) {
    return Fail("failed to update status: ", ok.error());
  }
  audit::Event ev = EmployeeEvent(actor, "employee.status_change", current->ID);
  ev.PreviousValues = StatusValues(current->Status, current->TerminationDate);
  ev.NewValues = StatusValues(status, terminationDate);
  // The reason is only recorded in the audit event, never on the employee row.
  ev.Reason = std::string(reason);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to update status: ", ok.error());
  return GetByID(id);
}

// A malformed id returns all-zero figures rather than ErrNotFound. An unknown UUID also gives
// zeros, because sum is COALESCEd and the counts are 0 over no rows.
Result<EmployeeStats> Service::GetStats(std::string_view id) const {
  if (!IsUUID(id)) return EmployeeStats{};
  const Date from = Today() - std::chrono::days(kStatsDays);
  auto stats = db::ScanOne(
      *pool_, kSelectStats,
      [](const pqxx::row& r) {
        // The field order follows the SELECT: worked minutes, late, absent, open exceptions.
        return EmployeeStats{r[0].as<int64_t>(), r[1].as<int64_t>(), r[2].as<int64_t>(), r[3].as<int64_t>()};
      },
      std::string(id), db::DateParam(from));
  if (!stats) return Fail("failed to read employee figures: ", stats.error());
  return stats;
}

// A malformed id returns an empty list, not an error.
Result<std::vector<models::AttendanceDay>> Service::ListAttendance(std::optional<Date> start, std::optional<Date> end,
                                                                   std::string_view id) const {
  if (!IsUUID(id)) return std::vector<models::AttendanceDay>{};
  // One reading of now serves both defaults, so the range is computed from a single instant.
  const Instant now = now_();
  const Date from = start.value_or(zone_.DateOf(now - std::chrono::days(kAttendanceDaysBack)));
  // The default end is the site date 24 hours after now, so today's rows are included even if
  // their dates run ahead.
  const Date to = end.value_or(zone_.DateOf(now + std::chrono::days(1)));
  auto days = db::ScanAll(
      *pool_, kSelectAttendance, [](const pqxx::row& r) { return attendance::ScanDay(r); }, std::string(id),
      db::DateParam(from), db::DateParam(to));
  if (!days) return Fail("failed to list attendance: ", days.error());
  return days;
}

}  // namespace kestrelon::employee
