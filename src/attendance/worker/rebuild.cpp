// The day rebuild transaction: everything that decides one employee-day is
// loaded, computed and written (or frozen against a locked period) at once.
#include <set>

#include "attendance/policy_row.h"
#include "attendance/worker/day_store.h"
#include "attendance/worker/worker.h"
#include "clock/punch_row.h"
#include "common/text.h"
#include "db/locks.h"
#include "employee/employee_row.h"
#include "models/models.h"
#include "overtime/evaluator.h"
#include "period/period_row.h"
#include "recalc/recalc.h"
#include "shift/template_row.h"
#include "shift/window.h"

namespace kestrelon::attendance {

namespace {

// What one statement can read of the day before its schedule: the employee
// (with its department's code, for the overtime rules), the policy in force,
// the holiday, the week start setting, the request's processed_seq and the
// stored day, row-locked (a period lock that committed after this read would
// otherwise see its frozen figures overwritten; waiting here instead, the
// read returns the day as the lock left it). One row even without the
// employee.
const std::string kDayHeadText = "SELECT " + std::string(employee::kEmployeeColumns) + R"sql(, d.code, pol.*,
  EXISTS (SELECT 1 FROM holidays WHERE date = $2 AND is_observed),
  (SELECT value #>> '{}' FROM settings WHERE key = 'week_start_day'),
  (SELECT processed_seq FROM attendance_recalc_requests WHERE employee_id = $1::uuid AND work_date = $2),
  sd.*, pg_current_snapshot()::text
FROM (VALUES (1)) AS base(one)
LEFT JOIN (employees e JOIN departments d ON d.id = e.department_id) ON e.id = $1::uuid
LEFT JOIN LATERAL (
  SELECT true AS found, )sql" + std::string(kPolicyColumns) +
                                 R"sql(
  FROM attendance_policies WHERE valid_from <= $2 ORDER BY valid_from DESC, version DESC LIMIT 1) pol ON true
LEFT JOIN LATERAL (
  SELECT )sql" + std::string(kStoredDayColumns) +
                                 R"sql(
  FROM attendance_days WHERE employee_id = $1::uuid AND work_date = $2 FOR NO KEY UPDATE) sd ON true)sql";
const db::Prepared kDayHead{"rebuild_day_head", kDayHeadText};

// Column positions in the head's row.
constexpr int kHeadDeptCode = employee::kEmployeeColumnCount;
constexpr int kHeadPolicyFound = kHeadDeptCode + 1;
constexpr int kHeadPolicy = kHeadPolicyFound + 1;
constexpr int kHeadHoliday = kHeadPolicy + 7;
constexpr int kHeadWeekStart = kHeadHoliday + 1;
constexpr int kHeadProcessed = kHeadWeekStart + 1;
constexpr int kHeadStored = kHeadProcessed + 1;
constexpr int kHeadSnapshot = kHeadStored + 7;
constexpr int kHeadColumns = kHeadSnapshot + 1;

bool SameTime(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

std::optional<Instant> ParseCorrectionTime(std::string_view text, const Zone& zone) {
  if (auto t = ParseRFC3339(text)) return t;
  auto local = [&](std::string_view date, std::string_view hms) -> std::optional<Instant> {
    auto d = ParseDate(date);
    if (!d) return std::nullopt;
    int h, m, s = 0;
    auto two = [](std::string_view v, int& out) {
      if (v.size() != 2 || v[0] < '0' || v[0] > '9' || v[1] < '0' || v[1] > '9') return false;
      out = (v[0] - '0') * 10 + (v[1] - '0');
      return true;
    };
    if (hms.size() == 5 && hms[2] == ':') {
      if (!two(hms.substr(0, 2), h) || !two(hms.substr(3, 2), m)) return std::nullopt;
    } else if (hms.size() == 8 && hms[2] == ':' && hms[5] == ':') {
      if (!two(hms.substr(0, 2), h) || !two(hms.substr(3, 2), m) || !two(hms.substr(6, 2), s)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    using namespace std::chrono;
    return zone.FromLocal(LocalTime(d->time_since_epoch() + hours(h) + minutes(m) + seconds(s)));
  };
  if (text.size() == 16 && text[10] == 'T') return local(text.substr(0, 10), text.substr(11));
  if (text.size() == 19 && text[10] == 'T') return local(text.substr(0, 10), text.substr(11));
  if (text.size() == 16 && text[10] == ' ') return local(text.substr(0, 10), text.substr(11));
  return std::nullopt;
}

Result<std::vector<models::PunchEvent>> Worker::loadPunches(db::Tx& tx, std::string_view employee_id, Instant from,
                                                            Instant to) {
  return clock::LoadPunchEvents(tx, employee_id, from, to);
}

Result<std::vector<TimeRange>> Worker::loadOutages(db::Tx& tx, Instant from, Instant to) {
  auto outages = clock::LoadOutages(tx, from, to);
  if (!outages) return Fail(outages.error());
  std::vector<TimeRange> out;
  out.reserve(outages->size());
  for (const auto& o : *outages) out.push_back({o.Start, o.End});
  return out;
}

Status Worker::complete(db::Tx& tx, std::string_view employee_id, Date work_date, int64_t dirty_seq) {
  if (auto ok = recalc::Complete(tx, employee_id, work_date, dirty_seq); !ok) return Fail(ok.error());
  return tx.Commit();
}

Status Worker::loadHead(db::Tx& tx, const std::string& employee_id, Date work_date, DayInputs& d) {
  d.employeeID = employee_id;
  RebuildInput& in = d.in;
  in.WorkDate = work_date;
  auto head = tx.ExecRow(kDayHead, employee_id, db::DateParam(work_date));
  if (!head) return Fail("load day: ", head.error());
  const pqxx::row& r = *head;
  if (r.size() != kHeadColumns) return PlainError("load day: unexpected column count");
  // Each part's conversion failure is reported as the load of that part.
  auto scan = [](std::string_view what, auto&& part) -> Status {
    try {
      part();
    } catch (...) {
      return Fail(what, db::CurrentError());
    }
    return {};
  };
  Status ok = scan("load request: ", [&] {
    if (!r[kHeadProcessed].is_null()) d.processed = r[kHeadProcessed].as<int64_t>();
  });
  // 3. Employee.
  if (ok && r[0].is_null()) return Fail("load employee: ", ErrNoRows());
  if (ok)
    ok = scan("load employee: ", [&] {
      in.Employee = employee::ScanEmployee(r);
      d.subject = overtime::Subject{in.Employee.EmployeeCode, r[kHeadDeptCode].c_str(), in.Employee.EmploymentType};
    });
  // 4. Policy.
  if (ok)
    ok = scan("load policy: ",
              [&] { in.Policy = r[kHeadPolicyFound].is_null() ? defaultPolicy() : ScanPolicy(r, kHeadPolicy); });
  // 10. Holiday.
  if (ok) ok = scan("load holiday: ", [&] { in.IsHoliday = r[kHeadHoliday].as<bool>(); });
  // The week start day; Monday (1) when the setting is missing or null.
  if (ok)
    ok = scan("week start: ", [&] {
      d.weekStart = r[kHeadWeekStart].is_null() ? 1 : overtime::ParseWeekStart(r[kHeadWeekStart].c_str());
    });
  // 18. The stored day.
  if (ok)
    ok = scan("load attendance day: ", [&] {
      if (!r[kHeadStored].is_null()) d.stored = ScanStoredDay(r.slice(kHeadStored, kHeadSnapshot));
    });
  if (ok) d.inputsSeen = r[kHeadSnapshot].c_str();
  return ok;
}

Status Worker::loadDay(db::Tx& tx, DayInputs& d) {
  const std::string& employee_id = d.employeeID;
  const Date work_date = d.in.WorkDate;
  RebuildInput& in = d.in;

  // 5-8. Roster entry, corrections, and the shift and absence code in force.
  auto schedule = LoadSchedule(tx, employee_id, work_date);
  if (!schedule) return Fail(schedule.error());
  d.schedule = std::move(*schedule);
  if (d.schedule.Roster) in.Roster = d.schedule.Roster->Assignment;
  in.Shift = d.schedule.Shift;

  // 9. Absence code.
  if (d.schedule.AbsenceCodeID) {
    auto code = shift::LoadAbsenceCode(tx, *d.schedule.AbsenceCodeID);
    if (!code) return Fail("load absence code: ", code.error());
    in.AbsenceCode = std::move(*code);
  }

  // 11. Punch window. A date without a shift leaves the punches that lie in
  // the previous date's punch window to that date (an overnight shift's
  // second half), so every punch counts on one date.
  Instant from, to;
  std::optional<shift::ShiftSpan> previous;
  if (in.Shift) {
    const shift::ShiftSpan window = shift::PunchWindow(work_date, *in.Shift, zone_);
    from = window.Start;
    to = window.End;
  } else {
    from = zone_.StartOfDay(work_date);
    to = zone_.StartOfDay(work_date + std::chrono::days(1));
    auto window = PreviousDayWindow(tx, employee_id, work_date, zone_);
    if (!window) return Fail(window.error());
    previous = *window;
  }

  // 12-13. Punches, with added and voided ones.
  auto punches = loadPunches(tx, employee_id, from, to);
  if (!punches) return Fail(punches.error());
  in.Punches = std::move(*punches);
  if (previous) {
    std::erase_if(in.Punches, [&](const models::PunchEvent& p) {
      return p.PunchTime >= previous->Start && p.PunchTime < previous->End;
    });
  }
  std::set<std::string> voided;
  for (const auto& a : d.schedule.Adjustments) {
    if (a.kind == kAddPunch) {
      auto it = a.payload.find("time");
      if (it == a.payload.end() || !it->is_string()) continue;
      auto t = ParseCorrectionTime(it->get<std::string>(), zone_);
      if (!t) continue;
      models::PunchEvent p;
      p.ID = a.id;
      p.EmployeeID = employee_id;
      p.PunchTime = *t;
      p.Direction = "auto";
      p.Source = "manual";
      in.Punches.push_back(std::move(p));
    } else if (a.kind == kVoidPunch) {
      if (auto id = PayloadUUID(a.payload, "punch_id")) voided.insert(*id);
    }
  }
  for (auto& p : in.Punches) {
    if (voided.count(p.ID)) p.IsVoid = true;
  }

  // 14. Termination.
  if (in.Employee.TerminationDate && work_date > *in.Employee.TerminationDate) {
    for (auto& p : in.Punches) {
      if (!p.IsVoid) {
        p.IsVoid = true;
        d.afterTermination = true;
      }
    }
  }

  // 15. Clock outages, only with a shift.
  if (in.Shift) {
    auto outages = loadOutages(tx, from, to);
    if (!outages) return Fail(outages.error());
    in.ClockOutages = std::move(*outages);
  }
  in.Loc = zone_;
  return {};
}

RebuildOutput Worker::computeDay(const DayInputs& inputs) const {
  // 16. The computation at the worker's now.
  RebuildInput in = inputs.in;
  in.Now = now_();
  RebuildOutput out = engine_.RebuildEmployeeDay(in);
  // 17.
  if (inputs.afterTermination) {
    models::AttendanceException ex;
    ex.ExceptionCode = "PUNCH_AFTER_TERMINATION";
    ex.Severity = "critical";
    ex.Status = "open";
    out.Exceptions.push_back(std::move(ex));
  }
  return out;
}

Status Worker::storeDay(db::Tx& tx, const DayInputs& inputs, const RebuildOutput& out, int64_t dirty_seq) {
  const std::string& employee_id = inputs.employeeID;
  const Date work_date = inputs.in.WorkDate;

  // 19. Stored day and lock.
  const std::optional<StoredDay>& stored = inputs.stored;
  std::optional<std::string> day_id;
  bool locked = false;
  std::optional<std::string> locking_period;
  if (stored) {
    day_id = stored->ID;
    locked = stored->Locked;
  } else {
    auto period = period::LockingPeriodOf(tx, work_date);
    if (!period) return Fail(period.error());
    if (*period) {
      locked = true;
      locking_period = **period;
    }
  }

  // 20. Locked: the stored figures stay; a difference is only reported.
  if (locked) {
    const bool changed = !stored || stored->Status != out.DayStatus || stored->WorkedMinutes != out.WorkedMinutes ||
                         stored->LateMinutes != out.LateMinutes || !SameTime(stored->FirstIn, out.FirstIn) ||
                         !SameTime(stored->LastOut, out.LastOut);
    if (!day_id) {
      auto id = InsertLockedStub(tx, employee_id, work_date, *locking_period);
      if (!id) return Fail("create locked day: ", id.error());
      day_id = std::move(*id);
    }
    if (changed) {
      if (auto ok = RaiseLockedChange(tx, *day_id, employee_id, work_date); !ok) return Fail(ok.error());
    }
    return complete(tx, employee_id, work_date, dirty_seq);
  }

  // 21-25. The day, its sessions and the shift as used; exceptions upserted,
  // the rest auto-cleared.
  const DayFigures figures{out, inputs.schedule.ShiftID, inputs.schedule.AbsenceCodeID};
  if (auto ok = WriteDay(tx, day_id, employee_id, work_date, figures, inputs.in.Shift, inputs.inputsSeen); !ok) {
    return Fail("write attendance day: ", ok.error());
  }

  // 26-27. The week's overtime.
  if (auto ok = overtime::EvaluateWeekTx(tx, employee_id, work_date, inputs.weekStart, zone_, &inputs.subject); !ok) {
    return Fail("overtime evaluation: ", ok.error());
  }

  // 28.
  return complete(tx, employee_id, work_date, dirty_seq);
}

Result<Worker::Claimed> Worker::rebuildLocked(db::Tx& tx, const std::string& employee_id, Date work_date,
                                              int64_t dirty_seq, bool claimed) {
  DayInputs inputs;
  const Status head = loadHead(tx, employee_id, work_date, inputs);
  // processed_seq is read after the lock is held, so a rebuild that held it
  // before has committed and its completion is seen; a request another
  // worker completed meanwhile is neither rebuilt nor reported.
  if (claimed && inputs.processed && *inputs.processed >= dirty_seq) return Claimed::kDone;
  if (!head) return Fail(head.error());
  if (auto ok = loadDay(tx, inputs); !ok) return Fail(ok.error());
  const RebuildOutput out = computeDay(inputs);
  if (auto ok = storeDay(tx, inputs, out, dirty_seq); !ok) return Fail(ok.error());
  return Claimed::kRebuilt;
}

Status Worker::RebuildDay(std::string_view employee_id_in, Date work_date, int64_t dirty_seq) {
  const std::string employee_id(employee_id_in);
  auto tx = pool_->Begin();
  if (!tx) return Fail(tx.error());

  // 2. One rebuild per employee-day at a time, in any process.
  if (auto ok = db::locks::LockEmployeeDay(*tx, employee_id, work_date); !ok) return Fail(ok.error());
  auto done = rebuildLocked(*tx, employee_id, work_date, dirty_seq, false);
  if (!done) return Fail(done.error());
  return {};
}

Result<Worker::Claimed> Worker::RebuildClaimed(std::string_view employee_id_in, Date work_date, int64_t dirty_seq) {
  const std::string employee_id(employee_id_in);
  auto tx = pool_->Begin();
  if (!tx) return Fail(tx.error());
  // Another worker rebuilding the day has claimed the same request: leave it.
  auto locked = db::locks::TryLockEmployeeDay(*tx, employee_id, work_date);
  if (!locked) return Fail(locked.error());
  if (!*locked) return Claimed::kBusy;
  return rebuildLocked(*tx, employee_id, work_date, dirty_seq, true);
}

}  // namespace kestrelon::attendance
