#include "attendance/schedule.h"

#include "models/codec.h"
#include "recalc/recalc.h"
#include "shift/template_row.h"

namespace kestrelon::attendance {

Result<DaySchedule> LoadSchedule(db::Tx& tx, std::string_view employee_id, Date work_date) {
  DaySchedule s;
  auto roster = roster::LoadPublished(tx, employee_id, work_date);
  if (!roster) return Fail("load roster: ", roster.error());
  s.Roster = std::move(*roster);
  std::optional<Json> snapshot;
  if (s.Roster) {
    s.ShiftID = s.Roster->Assignment.ShiftTemplateID;
    s.AbsenceCodeID = s.Roster->Assignment.AbsenceCodeID;
    snapshot = s.Roster->ShiftSnapshot;
  }

  auto adjustments = LoadAppliedAdjustments(tx, employee_id, work_date);
  if (!adjustments) return Fail(adjustments.error());
  s.Adjustments = std::move(*adjustments);
  // The last valid correction of each kind wins; overriding the shift
  // discards the published snapshot.
  for (const auto& a : s.Adjustments) {
    if (a.kind == kOverrideShift) {
      if (auto id = PayloadUUID(a.payload, "shift_template_id")) {
        s.ShiftID = *id;
        snapshot.reset();
      }
    } else if (a.kind == kOverrideStatus) {
      if (auto id = PayloadUUID(a.payload, "absence_code_id")) s.AbsenceCodeID = *id;
    }
  }

  if (s.ShiftID) {
    // The template row must exist even when a snapshot replaces it.
    auto shift = shift::LoadShiftTemplate(tx, *s.ShiftID);
    if (!shift) return Fail("load shift: ", shift.error());
    if (snapshot) {
      auto decoded = models::FromJson<models::ShiftTemplate>(*snapshot);
      if (!decoded) return Fail("published shift snapshot: ", decoded.error());
      *shift = std::move(*decoded);
    } else {
      // The day keeps the template's working figures only: colour, active
      // flag, valid-from date and creation time stay empty in the shift it
      // records as used.
      shift->Color.clear();
      shift->IsActive = false;
      shift->ValidFrom = models::kZeroDate;
      shift->CreatedAt = ZeroInstant();
    }
    s.Shift = std::move(*shift);
  }
  return s;
}

namespace {

// Whether a database failure is in the chain (the transaction is aborted),
// as opposed to stored inputs that do not decode or do not exist.
bool IsDatabaseFailure(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kDatabase) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<shift::ShiftSpan>> PreviousDayWindow(db::Tx& tx, std::string_view employee_id, Date work_date,
                                                          const Zone& zone) {
  const Date previous = work_date - std::chrono::days(1);
  auto schedule = LoadSchedule(tx, employee_id, previous);
  if (!schedule) return Fail("load previous day: ", schedule.error());
  if (!schedule->Shift) return std::optional<shift::ShiftSpan>();
  return std::optional<shift::ShiftSpan>(shift::PunchWindow(previous, *schedule->Shift, zone));
}

Status QueuePunchDays(db::Tx& tx, std::string_view employee_id, Instant punch_time, Date work_date, const Zone& zone) {
  if (auto ok = recalc::Request(tx, employee_id, work_date); !ok) return ok;
  auto previous = PreviousDayWindow(tx, employee_id, work_date, zone);
  if (!previous && IsDatabaseFailure(previous.error())) return Fail(previous.error());
  if (!previous || (*previous && punch_time >= (*previous)->Start && punch_time < (*previous)->End)) {
    return recalc::Request(tx, employee_id, work_date - std::chrono::days(1));
  }
  return {};
}

}  // namespace kestrelon::attendance
