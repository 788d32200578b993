// Punches of an employee: the list, manual punches and voids (each queuing
// the day for the worker), and the employee's audit activity.
#include "attendance/schedule.h"
#include "audit/audit.h"
#include "audit/event_row.h"
#include "clock/punch_row.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "employee/service.h"
#include "period/period_row.h"

namespace kestrelon::employee {

namespace {

// AddManualPunch still accepts a punch up to five minutes after now_().
constexpr auto kFutureTolerance = std::chrono::minutes(5);
// kPunchListLimit caps ListPunches and kActivityLimit caps ListActivity; both lists are newest
// first.
constexpr int kPunchListLimit = 200;
constexpr int kActivityLimit = 50;

// The device is left-joined through the raw punch, so manual punches, which have no raw_punch_id,
// still appear with an empty device name; pe.id breaks ties between punches at the same time.
const std::string kSelectPunches = "SELECT " + std::string(clock::kPunchEventColumns) + R"sql(, COALESCE(d.name, '')
FROM punch_events pe
LEFT JOIN clock_raw_punches r ON r.id = pe.raw_punch_id
LEFT JOIN devices d ON d.id = r.device_id
WHERE pe.employee_id = $1::uuid
ORDER BY pe.punch_time DESC, pe.id
LIMIT $2)sql";

constexpr std::string_view kEmployeeExists = "SELECT EXISTS (SELECT 1 FROM employees WHERE id = $1::uuid)";

// A manual punch starts not void with source 'manual', and the returned columns let ScanPunchEvent
// read the new row.
const std::string kInsertManual = R"sql(
INSERT INTO punch_events AS pe (employee_id, punch_time, direction, is_void, source)
VALUES ($1::uuid, $2::timestamptz, $3, false, 'manual')
RETURNING )sql" + std::string(clock::kPunchEventColumns);

// The row is locked so that two voids of one punch cannot both pass the
// "already void" check.
constexpr std::string_view kSelectForVoid =
    "SELECT employee_id::text, punch_time, is_void FROM punch_events WHERE id = $1::uuid FOR UPDATE";
// Only the flag changes: the punch row stays and is still listed, with is_void true.
constexpr std::string_view kSetVoid = "UPDATE punch_events SET is_void = true WHERE id = $1::uuid";

// Besides events whose entity is this id as an employee, punch or mapping, any event whose new or
// previous values contain the id as text is included; a punch.manual_create event, keyed by the
// punch, is found through the employee_id in its new values.
const std::string kSelectActivity = "SELECT " + std::string(audit::kAuditEventColumns) + R"sql(
FROM audit_events a
WHERE (a.entity_type IN ('employee', 'punch_event', 'device_user_mapping') AND a.entity_id = $1)
   OR strpos(COALESCE(a.new_values::text, ''), $1) > 0
   OR strpos(COALESCE(a.previous_values::text, ''), $1) > 0
ORDER BY a.id DESC
LIMIT $2)sql";

// Builds the audit event shared by manual creates and voids; an empty actor ID leaves ActorID
// unset.
audit::Event PunchEvent(const Actor& actor, std::string action, std::string id, std::string reason) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = "punch_event";
  ev.EntityID = std::move(id);
  ev.Reason = std::move(reason);
  return ev;
}

}  // namespace

Result<std::vector<EmployeePunchItem>> Service::ListPunches(std::string_view employee) const {
  // A malformed id returns an empty list instead of an error.
  if (!IsUUID(employee)) return std::vector<EmployeePunchItem>{};
  auto items = db::ScanAll(
      *pool_, kSelectPunches,
      [](const pqxx::row& r) {
        // The device name is '' when the punch has no raw punch or device.
        return EmployeePunchItem{clock::ScanPunchEvent(r), r[8].c_str()};
      },
      std::string(employee), kPunchListLimit);
  if (!items) return Fail("failed to list punches: ", items.error());
  return items;
}

Result<models::PunchEvent> Service::AddManualPunch(const Actor& actor, Instant punchTime, std::string_view directionIn,
                                                   std::string_view employee, std::string_view reasonIn) const {
  // The reason is checked after trimming, so whitespace alone fails.
  const std::string reason(TrimSpace(reasonIn));
  if (reason.empty()) return Fail(ValidationError("reason", "A reason is required for manual punches"));
  std::string direction = ToLower(TrimSpace(directionIn));
  // A blank direction means "auto"; any other value must be in, out or auto after lower-casing.
  if (direction.empty()) direction = "auto";
  if (direction != "in" && direction != "out" && direction != "auto") {
    return Fail(ValidationError("direction", "Direction must be in, out, or auto"));
  }
  if (punchTime > now_() + kFutureTolerance) {
    return Fail(ValidationError("punch_time", "Punch time cannot be in the future"));
  }

  auto tx = pool_->Begin();
  if (!tx) return Fail("check employee: ", tx.error());
  // A malformed id is reported as not found, the same as an unknown one.
  if (!IsUUID(employee)) return Fail(ErrNotFound());
  auto exists = tx->ExecRow(kEmployeeExists, std::string(employee));
  if (!exists) return Fail("check employee: ", exists.error());
  if (!(*exists)[0].as<bool>()) return Fail(ErrNotFound());

  // The work date is the punch's date in the service's zone, and that date decides both the period
  // lock and the queued days.
  const Date workDate = zone_.DateOf(punchTime);
  // The lock is checked on the same transaction that then writes the punch.
  auto locked = period::LockingPeriodOf(*tx, workDate);
  if (!locked) return Fail("failed to check period lock: ", locked.error());
  if (*locked) {
    return Fail(ValidationError("punch_time", "Cannot add a punch for " + FormatDate(workDate) +
                                                  ": the period is locked"));
  }
  auto punch = db::ScanOne(
      *tx, kInsertManual, [](const pqxx::row& r) { return clock::ScanPunchEvent(r); }, std::string(employee),
      db::TimeParam(punchTime), direction);
  if (!punch) return Fail("insert punch event: ", punch.error());
  // The days that count the punch, as compilation queues them: its own work
  // date, and the previous one when the punch ends that date's night shift.
  if (auto ok = attendance::QueuePunchDays(*tx, employee, punchTime, workDate, zone_); !ok) {
    return Fail("queue recalc: ", ok.error());
  }

  // The event is keyed by the new punch's id and records its time, direction and employee.
  audit::Event ev = PunchEvent(actor, "punch.manual_create", punch->ID, reason);
  Json values = Json::object();
  values["punch_time"] = FormatRFC3339(punchTime);
  values["direction"] = direction;
  values["employee_id"] = std::string(employee);
  ev.NewValues = std::move(values);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  // The punch, the queued days and the audit event are kept only if this commit succeeds.
  if (auto ok = tx->Commit(); !ok) return Fail("failed to add punch: ", ok.error());
  return punch;
}

Status Service::VoidPunch(const Actor& actor, std::string_view reasonIn, std::string_view punch) const {
  const std::string reason(TrimSpace(reasonIn));
  if (reason.empty()) return Fail(ValidationError("reason", "A reason is required to void a punch"));
  // The reason and the id are checked before any transaction opens.
  if (!IsUUID(punch)) return Fail(ErrNotFound());

  auto tx = pool_->Begin();
  if (!tx) return Fail("read punch: ", tx.error());
  struct Target {
    std::string employee;
    Instant time;
    bool isVoid;
  };
  auto target = db::ScanFirst(
      *tx, kSelectForVoid,
      [](const pqxx::row& r) { return Target{r[0].c_str(), db::GetTime(r[1]), r[2].as<bool>()}; },
      std::string(punch));
  if (!target) return Fail("read punch: ", target.error());
  // An empty result means no punch has this id.
  if (!*target) return Fail(ErrNotFound());
  const Target& t = **target;
  // Voiding an already void punch is a validation error, not a silent success.
  if (t.isVoid) return Fail(ValidationError("punch", "This punch is already void"));

  // The lock check uses the punch's stored time, not the current date.
  const Date workDate = zone_.DateOf(t.time);
  auto locked = period::LockingPeriodOf(*tx, workDate);
  if (!locked) return Fail("failed to check period lock: ", locked.error());
  if (*locked) {
    return Fail(ValidationError("punch", "Cannot void a punch for " + FormatDate(workDate) + ": the period is locked"));
  }
  if (auto ok = tx->Exec(kSetVoid, std::string(punch)); !ok) return Fail("update void flag: ", ok.error());
  // The days are queued from the punch's own employee and time, as read under the row lock.
  if (auto ok = attendance::QueuePunchDays(*tx, t.employee, t.time, workDate, zone_); !ok) {
    return Fail("queue recalc: ", ok.error());
  }
  // The void event is keyed by the punch id and carries the given reason but no values.
  if (auto ok = audit::LogTx(*tx, PunchEvent(actor, "punch.void", std::string(punch), reason)); !ok) {
    return Fail("audit: ", ok.error());
  }
  if (auto ok = tx->Commit(); !ok) return Fail("failed to void punch: ", ok.error());
  return {};
}

Result<std::vector<models::AuditEvent>> Service::ListActivity(std::string_view employee) const {
  // An id that is not a UUID returns an empty list.
  if (!IsUUID(employee)) return std::vector<models::AuditEvent>{};
  auto events = db::ScanAll(
      *pool_, kSelectActivity,
      [](const pqxx::row& r) {
        models::AuditEvent e = audit::ScanAuditEvent(r);
        // An activity item carries only who did what to which entity, when
        // and why.
        e.ActorID.reset();
        e.PreviousValues.clear();
        e.NewValues.clear();
        e.IPAddress.clear();
        return e;
      },
      std::string(employee), kActivityLimit);
  if (!events) return Fail("failed to list activity: ", events.error());
  return events;
}

}  // namespace kestrelon::employee
