// The review's reading side: the day list, one day with its detail, and the
// queue of open exceptions.
#include "attendance/service/service.h"

#include "attendance/service/review_rows.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "models/codec.h"

namespace kestrelon::attendance {

namespace {

// The listing filter of a department scope ($n::uuid[]; empty keeps all).
#define KS_IN_SCOPE(n) "($" #n "::uuid[] = '{}' OR e.department_id = ANY($" #n "::uuid[]))"

// $1 and $2 bound the inclusive date range, $3 is the scope array, and $4 is the status or an
// empty string for all; ties on date and employee code fall back to the day id so the order is
// stable between calls.
const std::string kListDays = "SELECT " + std::string(kDayColumns) + std::string(kDayFrom) + R"sql(
WHERE d.work_date BETWEEN $1::date AND $2::date
  AND )sql" KS_IN_SCOPE(3) R"sql(
  AND ($4 = '' OR d.day_status = $4)
ORDER BY d.work_date DESC, e.employee_code, d.id)sql";

// Appends the template's start and end times as text after the 22 day columns, passing the day id
// as $1.
const std::string kSelectDay = "SELECT " + std::string(kDayColumns) + R"sql(,
  st.start_time::text, st.end_time::text)sql" +
                               std::string(kDayFrom) + "\nWHERE d.id = $1::uuid";

const std::string kSelectSessions = "SELECT " + std::string(kSessionColumns) + R"sql(
FROM attendance_sessions s WHERE s.attendance_day_id = $1::uuid ORDER BY s.session_seq, s.id)sql";

const std::string kSelectDayExceptions = "SELECT " + std::string(kExceptionColumns) + R"sql(
FROM attendance_exceptions x WHERE x.attendance_day_id = $1::uuid ORDER BY x.created_at, x.id)sql";

// Void events included; $2 and $3 are both ends of the window.
const std::string kSelectPunches = "SELECT " + std::string(kDayPunchColumns) + R"sql(
FROM punch_events pe
LEFT JOIN clock_raw_punches rp ON rp.id = pe.raw_punch_id
LEFT JOIN devices dv ON dv.id = rp.device_id
WHERE pe.employee_id = $1::uuid AND pe.punch_time >= $2::timestamptz AND pe.punch_time <= $3::timestamptz
ORDER BY pe.punch_time, pe.id)sql";

const std::string kSelectAdjustments = "SELECT " + std::string(kAdjustmentViewColumns) + R"sql(
FROM attendance_adjustments a LEFT JOIN users u ON u.id = a.created_by
WHERE a.attendance_day_id = $1::uuid ORDER BY a.created_at DESC, a.id DESC)sql";

const std::string kSelectFlags = "SELECT " + std::string(kDayFlagColumns) + R"sql(
FROM overtime_flags f WHERE f.employee_id = $1::uuid AND f.work_date = $2::date ORDER BY f.created_at, f.id)sql";

// Every event about the day, corrections among them.
const std::string kSelectHistory = "SELECT " + std::string(kDayAuditColumns) + R"sql(
FROM audit_events ev WHERE ev.entity_id = $1 ORDER BY ev.created_at DESC, ev.id DESC LIMIT 20)sql";

// Both neighbour queries look only at the same employee's stored days, skipping any gap in dates,
// and return at most one id each.
constexpr std::string_view kSelectPrevDay = R"sql(
SELECT id::text FROM attendance_days WHERE employee_id = $1::uuid AND work_date < $2::date
ORDER BY work_date DESC LIMIT 1)sql";
constexpr std::string_view kSelectNextDay = R"sql(
SELECT id::text FROM attendance_days WHERE employee_id = $1::uuid AND work_date > $2::date
ORDER BY work_date LIMIT 1)sql";

// $1 is the scope array and $2 the severity, empty for all; the employee join is inner, so an
// exception without a matching employee row is not listed.
const std::string kListQueue = "SELECT " + std::string(kExceptionColumns) + std::string(kQueueColumns) + R"sql(
FROM attendance_exceptions x
JOIN employees e ON e.id = x.employee_id
LEFT JOIN departments dep ON dep.id = e.department_id
WHERE x.status = 'open'
  AND )sql" KS_IN_SCOPE(1) R"sql(
  AND ($2 = '' OR x.severity = $2)
ORDER BY x.work_date DESC, x.created_at DESC, x.id)sql";

#undef KS_IN_SCOPE

// The punch window of a day's detail: from 6 hours before the start of the
// work date to 30 hours after it, both ends included.
constexpr std::chrono::hours kPunchesBefore{6};
constexpr std::chrono::hours kPunchesAfter{30};

// Every row that reads; a row that does not is left out.
template <class Scan>
auto ScanReadable(const pqxx::result& rows, Scan scan) {
  // The element type is whatever the Scan returns, so one helper serves every record kind; the
  // reserve is an upper bound since unreadable rows are dropped.
  std::vector<std::invoke_result_t<Scan&, const pqxx::row&>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    try {
      out.push_back(scan(row));
    } catch (...) {
      // An unreadable row is skipped, the others are shown.
    }
  }
  return out;
}

// The rows of a detail list that may degrade: empty when the query fails.
template <class Scan, class... Args>
auto ListOrEmpty(db::Conn& conn, std::string_view sql, Scan scan, Args&&... args) {
  auto rows = conn.Exec(sql, std::forward<Args>(args)...);
  // decltype is unevaluated, so this only names the vector type and runs no scan; a failed query
  // yields an empty list of the same type as a successful one.
  if (!rows) return decltype(ScanReadable(pqxx::result(), scan)){};
  return ScanReadable(*rows, scan);
}

std::optional<std::string> NeighbourDay(db::Conn& conn, std::string_view sql, const models::AttendanceDay& day) {
  auto rows = conn.Exec(sql, day.EmployeeID, db::DateParam(day.WorkDate));
  // A failed query and a first or last day with no neighbour both give no id, so the detail never
  // fails because of its neighbours.
  if (!rows || rows->empty()) return std::nullopt;
  return std::string((*rows)[0][0].c_str());
}

}  // namespace

// Exact, case-sensitive matches against three resolution types; any other text, empty included,
// gives false.
bool IsResolutionType(std::string_view type) {
  return type == "corrected" || type == "dismissed" || type == "accepted";
}

bool IsAdjustmentType(std::string_view type) {
  return type == "add_note" || type == "add_punch" || type == "void_punch" || type == "override_shift" ||
         type == "override_status";
}

// pool_ is declared before checker_, so it copies the pointer before checker_ receives the moved
// one; reordering those members would leave pool_ empty. An empty TimeSource falls back to
// SystemNow.
Service::Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now)
    : pool_(pool), checker_(std::move(pool)), zone_(std::move(zone)), now_(now ? std::move(now) : SystemNow) {}

Result<std::vector<std::string>> Service::ScopeFor(const models::Actor& actor) const {
  return checker_.ScopeFor(actor);
}

Date Service::Today() const { return zone_.DateOf(now_()); }

Result<std::vector<models::AttendanceDay>> Service::ListDays(const std::vector<std::string>& scope, Date start,
                                                             Date end, std::string_view status) const {
  auto days = db::ScanAll(*pool_, kListDays, ScanDay, db::DateParam(start), db::DateParam(end), rbac::ScopeParam(scope),
                          std::string(status));
  if (!days) return Fail("failed to list attendance days: ", days.error());
  return days;
}

Result<models::AttendanceDay> Service::GetDayDetail(std::string_view dayID) const {
  auto id = ParseUUID(dayID);
  // A malformed id answers the same way as a day that does not exist.
  if (!id) return Fail(Error::NoRows());
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());

  // 1. The day, with its template's current start and end.
  auto found = db::ScanOne(
      *conn, kSelectDay,
      [](const pqxx::row& r) {
        models::AttendanceDay d = ScanDay(r);
        // Positions 22 and 23 are the template times appended by kSelectDay; with no template the
        // LEFT JOIN leaves them NULL and they read as absent.
        d.ScheduledStartTime = db::GetOptStr(r[kDayColumnCount]);
        d.ScheduledEndTime = db::GetOptStr(r[kDayColumnCount + 1]);
        return d;
      },
      *id);
  if (!found) return Fail(found.error());
  models::AttendanceDay day = std::move(*found);

  // 2-3. Sessions and exceptions: a failed query fails the detail.
  auto sessions = conn->Exec(kSelectSessions, day.ID);
  // Unlike the lists further down, a failed query here fails the whole detail, though ScanReadable
  // still skips a single unconvertible row.
  if (!sessions) return Fail(sessions.error());
  day.Sessions = ScanReadable(*sessions, ScanSession);
  auto exceptions = conn->Exec(kSelectDayExceptions, day.ID);
  if (!exceptions) return Fail(exceptions.error());
  day.Exceptions = ScanReadable(*exceptions, ScanException);

  // 4-8. The rest degrades to empty lists. The punch window is placed with
  // the site zone's start of the work date.
  const Instant dayStart = zone_.StartOfDay(day.WorkDate);
  // Example: with the site's start of day at 00:00 on the work date, punches from 18:00 the day
  // before through 06:00 the day after are listed, both ends included.
  day.Punches = ListOrEmpty(*conn, kSelectPunches, ScanDayPunch, day.EmployeeID,
                            db::TimeParam(dayStart - kPunchesBefore), db::TimeParam(dayStart + kPunchesAfter));
  day.Adjustments = ListOrEmpty(*conn, kSelectAdjustments, ScanAdjustmentView, day.ID);
  day.OvertimeFlags = ListOrEmpty(*conn, kSelectFlags, ScanDayFlag, day.EmployeeID, db::DateParam(day.WorkDate));
  day.AuditEvents = ListOrEmpty(*conn, kSelectHistory, ScanDayAudit, day.ID);
  // The neighbours are looked up from the loaded day's employee and work date, so they need the
  // day row read first; all queries share the one acquired connection.
  day.PrevDayID = NeighbourDay(*conn, kSelectPrevDay, day);
  day.NextDayID = NeighbourDay(*conn, kSelectNextDay, day);
  return day;
}

Result<std::vector<models::AttendanceException>> Service::ListExceptionsQueue(const std::vector<std::string>& scope,
                                                                              std::string_view severity) const {
  auto queue = db::ScanAll(*pool_, kListQueue, ScanQueuedException, rbac::ScopeParam(scope), std::string(severity));
  if (!queue) return Fail("failed to list exceptions: ", queue.error());
  return queue;
}

}  // namespace kestrelon::attendance

namespace kestrelon::models {

template <>
Result<attendance::AdjustmentInput> FromJson<attendance::AdjustmentInput>(const Json& j) {
  Decoder d(j);
  attendance::AdjustmentInput in;
  d.Text("adjustment_type", in.AdjustmentType);
  d.Text("reason_code", in.ReasonCode);
  d.Text("reason_text", in.ReasonText);
  d.Raw("payload", in.Payload);
  auto out = d.Finish(std::move(in));
  if (!out) return out;
  // A JSON null is dropped before the object check, so null and a missing payload both end absent,
  // while an array, string or number is rejected.
  if (out->Payload && out->Payload->is_null()) out->Payload.reset();
  if (out->Payload && !out->Payload->is_object()) return PlainError("payload must be an object");
  return out;
}

}  // namespace kestrelon::models
