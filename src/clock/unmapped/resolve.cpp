// Changing the queue: mapping a group to an employee, ignoring and restoring.
#include "attendance/schedule.h"
#include "audit/audit.h"
#include "clock/compile/compile.h"
#include "clock/unmapped/service.h"
#include "common/text.h"
#include "db/locks.h"

namespace kestrelon::clock {

namespace {

// NULL in $2 matches every device. min() yields a NULL row when the code has no punches, which the
// caller turns into today's date.
constexpr std::string_view kFirstPunchTime = R"sql(
SELECT min(r.record_time) FROM clock_raw_punches r
WHERE r.clock_user_code = $1 AND ($2::uuid IS NULL OR r.device_id = $2::uuid))sql";

// Always returns one boolean row, so the caller can read column 0 without checking the row count.
constexpr std::string_view kEmployeeExists = "SELECT EXISTS (SELECT 1 FROM employees WHERE id = $1::uuid)";

// The mapping of the same code and device scope that started before $3 and
// still covers it ends the day before $3.
constexpr std::string_view kClosePrevious = R"sql(
UPDATE device_user_mappings SET valid_to = $3::date - 1
WHERE clock_user_code = $1 AND device_id IS NOT DISTINCT FROM $2::uuid
  AND valid_from <= $3::date - 1 AND (valid_to IS NULL OR valid_to >= $3::date))sql";

// A NULL $5 leaves the mapping open-ended, and a NULL $1 applies it to every device; created_by is
// NULL when the actor has no ID.
constexpr std::string_view kInsertMapping = R"sql(
INSERT INTO device_user_mappings (device_id, clock_user_code, employee_id, valid_from, valid_to, created_by)
VALUES ($1::uuid, $2, $3::uuid, $4::date, $5::date, $6::uuid))sql";

// Only rows still 'unmapped' change, so repeating an ignore affects 0 rows. The reason is kept in
// error_reason.
constexpr std::string_view kIgnore = R"sql(
UPDATE clock_raw_punch_state s SET compilation_status = 'ignored', error_reason = $3
FROM clock_raw_punches r
WHERE r.id = s.raw_punch_id AND s.compilation_status = 'unmapped'
  AND r.clock_user_code = $1 AND ($2::uuid IS NULL OR r.device_id = $2::uuid))sql";

// The reverse of kIgnore: only 'ignored' rows go back, and their stored reason is cleared.
constexpr std::string_view kRestore = R"sql(
UPDATE clock_raw_punch_state s SET compilation_status = 'unmapped', error_reason = NULL
FROM clock_raw_punches r
WHERE r.id = s.raw_punch_id AND s.compilation_status = 'ignored'
  AND r.clock_user_code = $1 AND ($2::uuid IS NULL OR r.device_id = $2::uuid))sql";

bool IsNilUUID(std::string_view id) { return id.empty() || id == "00000000-0000-0000-0000-000000000000"; }

// ActorID is set only for a non-empty actor ID. The clock user code becomes the entity ID of the
// event.
audit::Event QueueEvent(const models::Actor& actor, std::string action, std::string entity_type, std::string code) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = std::move(entity_type);
  ev.EntityID = std::move(code);
  return ev;
}

// A missing device is written as JSON null, the "every device" scope, so the audit shows which
// scope was touched.
Json DeviceValue(const std::optional<std::string>& device) { return device ? Json(*device) : Json(nullptr); }

}  // namespace

Result<int64_t> UnmappedService::ResolveUnmappedMapping(const models::Actor& actor,
                                                        const UnmappedMappingTarget& target,
                                                        std::string_view employee) const {
  // The code is trimmed, so " 123 " maps "123", while the employee ID is passed on untrimmed.
  const std::string code(TrimSpace(target.ClockUserCode));
  if (code.empty()) return PlainError("clock_user_code is required");
  if (IsNilUUID(employee)) return PlainError("employee_id is required");
  const std::optional<std::string>& device = target.DeviceID;

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to create mapping: ", tx.error());
  // Mappings of one code are made one at a time, so a second one sees (and
  // ends) the first; compilation of the code's punches waits for the commit.
  if (auto ok = db::locks::LockClockUserCode(*tx, code); !ok) return Fail("failed to lock clock user code: ", ok.error());

  // A given, non-zero ValidFrom supplies the start as its date in the site zone. Otherwise the
  // date of the code's first punch in the device scope is used, or today's date when the code has
  // no punches at all.
  Date start;
  if (target.ValidFrom && !IsZero(*target.ValidFrom)) {
    start = zone_.DateOf(*target.ValidFrom);
  } else {
    auto first = tx->ExecRow(kFirstPunchTime, code, device);
    if (!first) return Fail("failed to find the first punch: ", first.error());
    const auto t = db::GetOptTime((*first)[0]);
    start = zone_.DateOf(t.value_or(opts_.now()));
  }
  std::optional<Date> end;
  // A zero ValidTo counts as absent, which means open-ended. An end on the same day as the start
  // is accepted; only an earlier one is rejected.
  if (target.ValidTo && !IsZero(*target.ValidTo)) {
    end = zone_.DateOf(*target.ValidTo);
    if (*end < start) return PlainError("valid_to cannot be before valid_from");
  }

  // The check runs inside the transaction, after the lock, just before the insert that references
  // the employee.
  auto exists = tx->ExecRow(kEmployeeExists, std::string(employee));
  if (!exists) return Fail("check employee: ", exists.error());
  if (!(*exists)[0].as<bool>()) return PlainError("employee not found");

  // Closing comes before the insert so the old row ends first. For example, an open mapping from
  // day D-10 with a new start D gets valid_to D-1. A mapping whose valid_from is D itself fails
  // valid_from <= D-1 and is left as it is.
  if (auto r = tx->Exec(kClosePrevious, code, device, db::DateParam(start)); !r) {
    return Fail("failed to close previous mapping: ", r.error());
  }
  const std::optional<std::string> created_by =
      actor.ID.empty() ? std::nullopt : std::optional<std::string>(actor.ID);
  if (auto r = tx->Exec(kInsertMapping, device, code, std::string(employee), db::DateParam(start), db::DateParam(end),
                        created_by);
      !r) {
    return Fail("failed to create mapping: ", r.error());
  }
  // Moves the code's unmapped punches in the same device scope back to pending. The count it
  // returns is audited as punches_queued.
  auto released = ReleaseUnmappedForMapping(*tx, code, device ? std::optional<std::string_view>(*device) : std::nullopt);
  if (!released) return Fail("failed to release punches: ", released.error());

  audit::Event ev = QueueEvent(actor, "unmapped_punch.resolve_map", "device_user_mapping", code);
  ev.NewValues = JsonObject()
                     .Set("clock_user_code", code)
                     .Set("employee_id", std::string(employee))
                     .Set("device_id", DeviceValue(device))
                     .Set("valid_from", FormatDate(start))
                     .Set("punches_queued", *released)
                     .Take();
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  // The commit must come before compiling, or the compile run would not see the new mapping or the
  // released punches.
  if (auto ok = tx->Commit(); !ok) return Fail("failed to create mapping: ", ok.error());

  // The released punches compile at once, queueing their days as the worker
  // does; a compile failure leaves them for the worker and is not the
  // mapping's failure.
  const Zone& zone = zone_;
  const auto outcome =
      CompilePending(*pool_, zone, kMappingCompileBatch,
                     [&zone](db::Tx& tx, const std::string& employee_id, Instant at, Date work_date) {
                       return attendance::QueuePunchDays(tx, employee_id, at, work_date, zone);
                     });
  // The answer is the batch's decided count, not punches_queued, and any compile error in outcome
  // is dropped here.
  return static_cast<int64_t>(outcome.decided);
}

Result<int64_t> UnmappedService::BulkResolveUnmappedMapping(const models::Actor& actor,
                                                            const std::vector<UnmappedMappingTarget>& items,
                                                            std::string_view employee) const {
  // All items map to the same employee. Each call commits on its own, so a later failure does not
  // undo the items already mapped.
  if (items.empty()) return PlainError("no items to map");
  int64_t compiled = 0;
  for (const auto& item : items) {
    auto n = ResolveUnmappedMapping(actor, item, employee);
    if (!n) return Fail(n.error());
    compiled += *n;
  }
  return compiled;
}

// Both the code and the reason are trimmed first, and a blank reason is refused. The update and
// its audit entry commit together, so a failed audit leaves no punches ignored.
Status UnmappedService::IgnorePunchGroup(const models::Actor& actor, const std::optional<std::string>& device,
                                         std::string_view code_in, std::string_view reason_in) const {
  const std::string code(TrimSpace(code_in));
  const std::string reason(TrimSpace(reason_in));
  if (code.empty()) return PlainError("clock_user_code is required");
  if (reason.empty()) return PlainError("a reason is required to ignore punches");

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to ignore punches: ", tx.error());
  // A missing device ignores the code's unmapped punches on every device.
  auto r = tx->Exec(kIgnore, code, device, reason);
  if (!r) return Fail("failed to ignore punches: ", r.error());
  audit::Event ev = QueueEvent(actor, "unmapped_punch.ignore", "clock_raw_punch", code);
  ev.Reason = reason;
  ev.NewValues = JsonObject()
                     .Set("ignored_count", static_cast<int64_t>(r->affected_rows()))
                     .Set("device_id", DeviceValue(device))
                     .Take();
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to ignore punches: ", ok.error());
  return {};
}

// Unlike an ignore, a restore needs no reason. The event records how many rows went back to
// unmapped.
Status UnmappedService::RestorePunchGroup(const models::Actor& actor, const std::optional<std::string>& device,
                                          std::string_view code_in) const {
  const std::string code(TrimSpace(code_in));
  if (code.empty()) return PlainError("clock_user_code is required");

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to restore punches: ", tx.error());
  auto r = tx->Exec(kRestore, code, device);
  if (!r) return Fail("failed to restore punches: ", r.error());
  audit::Event ev = QueueEvent(actor, "unmapped_punch.restore", "clock_raw_punch", code);
  ev.NewValues = JsonObject()
                     .Set("restored_count", static_cast<int64_t>(r->affected_rows()))
                     .Set("device_id", DeviceValue(device))
                     .Take();
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to restore punches: ", ok.error());
  return {};
}

}  // namespace kestrelon::clock
