// Corrections of a day: stored "applied" with a recalculation request, or
// "proposed" for the record only when the day is locked; the worker's next
// rebuild of the day acts on the applied ones.
#include "attendance/adjustment_row.h"
#include "attendance/service/service.h"
#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "recalc/recalc.h"

namespace kestrelon::attendance {

namespace {

// The day's employee and date, and whether its figures are frozen: its own
// lock flag, or a locked or exported period over its date (a day written just
// as its period was locked may not carry the flag yet).
constexpr std::string_view kReadDay = R"sql(
SELECT d.employee_id::text, d.work_date,
  (d.locked OR EXISTS (SELECT 1 FROM periods p
                       WHERE p.status IN ('locked', 'exported')
                         AND p.start_date <= d.work_date AND p.end_date >= d.work_date))
FROM attendance_days d WHERE d.id = $1::uuid)sql";

constexpr std::string_view kInsertAdjustment = R"sql(
INSERT INTO attendance_adjustments (attendance_day_id, employee_id, work_date, adjustment_type, adjustment_payload,
                                    reason_code, reason_text, status, created_by)
VALUES ($1::uuid, $2::uuid, $3::date, $4, $5::jsonb, $6, $7, $8, $9::uuid))sql";

constexpr std::string_view kShiftExists = "SELECT EXISTS (SELECT 1 FROM shift_templates WHERE id = $1::uuid)";
constexpr std::string_view kAbsenceCodeExists = "SELECT EXISTS (SELECT 1 FROM absence_codes WHERE id = $1::uuid)";

struct DayRef {
  std::string employeeID;
  Date workDate{};
  bool locked = false;
};

// A shift or absence code override names its row by id; the rebuild must load
// that row and fails for as long as it is missing, which would hold the day
// (and, with enough of them, the queue) at its old figures for ever. So a
// payload that the rebuild would read as an override must name a row that
// exists; payloads it would not read stay harmless and are kept as given.
Status CheckOverrideTarget(db::Tx& tx, std::string_view type, const Json& payload) {
  std::string_view sql, key, missing;
  if (type == kOverrideShift) {
    sql = kShiftExists, key = "shift_template_id", missing = "shift template not found";
  } else if (type == kOverrideStatus) {
    sql = kAbsenceCodeExists, key = "absence_code_id", missing = "absence code not found";
  } else {
    return {};
  }
  if (!payload.is_object()) return {};
  auto id = PayloadUUID(payload, std::string(key).c_str());
  if (!id) return {};
  auto exists = tx.ExecRow(sql, *id);
  if (!exists) return Fail("failed to check payload: ", exists.error());
  if (!(*exists)[0].as<bool>()) return PlainError(std::string(missing));
  return {};
}

}  // namespace

Status Service::AddAdjustment(const models::Actor& actor, std::string_view type, std::string_view reasonCode,
                              const std::optional<Json>& payload, std::string_view dayID,
                              std::string_view reasonText) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to insert adjustment: ", tx.error());

  // 1. The day.
  auto id = ParseUUID(dayID);
  auto row = id ? tx->ExecRow(kReadDay, *id) : Result<pqxx::row>(Fail(Error::NoRows()));
  if (!row) return Fail("attendance day not found: ", row.error());
  DayRef day;
  try {
    day = DayRef{(*row)[0].c_str(), db::GetDate((*row)[1]), (*row)[2].as<bool>()};
  } catch (...) {
    return Fail("attendance day not found: ", db::CurrentError());
  }

  // 2-3. Reason and type.
  if (reasonCode.empty() || TrimSpace(reasonText).empty())
    return PlainError("a reason is required for every correction");
  if (!IsAdjustmentType(type)) return PlainError("unknown adjustment type " + Quote(type));

  // 4. The payload as stored (JSON null when none was given).
  const Json value = payload.value_or(Json(nullptr));
  std::string encoded;
  try {
    encoded = value.dump();
  } catch (...) {
    return Fail("invalid payload: ", db::CurrentError());
  }
  if (auto ok = CheckOverrideTarget(*tx, type, value); !ok) return Fail(ok.error());

  // 5. The correction.
  const std::string status = day.locked ? "proposed" : "applied";
  if (auto ok = tx->Exec(kInsertAdjustment, *id, day.employeeID, db::DateParam(day.workDate), std::string(type),
                         encoded, std::string(reasonCode), std::string(reasonText), status, actor.ID);
      !ok) {
    return Fail("failed to insert adjustment: ", ok.error());
  }

  // 6. An applied correction takes effect at the day's next rebuild.
  if (!day.locked) {
    if (auto ok = recalc::Request(*tx, day.employeeID, day.workDate); !ok) {
      return Fail("failed to queue recalculation: ", ok.error());
    }
  }

  // 7. The day's history records it under the day's id.
  audit::Event ev;
  ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = "attendance.correct";
  ev.EntityType = "attendance_adjustment";
  ev.EntityID = *id;
  ev.Reason = std::string(reasonText);
  ev.NewValues = value;
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());

  // 8.
  if (auto ok = tx->Commit(); !ok) return Fail("failed to insert adjustment: ", ok.error());
  return {};
}

}  // namespace kestrelon::attendance
