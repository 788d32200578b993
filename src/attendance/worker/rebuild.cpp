// The day rebuild transaction: everything that decides one employee-day is
// loaded, computed and written (or frozen against a locked period) at once.
#include <set>

#include "attendance/worker/worker.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/locks.h"
#include "db/params.h"
#include "models/models.h"
#include "overtime/evaluator.h"
#include "recalc/recalc.h"

namespace kestrelon::attendance {

namespace {

constexpr std::string_view kLoadEmployee = R"sql(
SELECT id::text, employee_code, first_name, last_name, department_id::text, status, termination_date
FROM employees WHERE id = $1)sql";

constexpr std::string_view kLoadPolicy = R"sql(
SELECT grace_in_mins, grace_out_mins, rounding_rule, early_in_allowance_mins, late_out_allowance_mins,
       duplicate_window_seconds, absence_cutoff_hours
FROM attendance_policies WHERE valid_from <= $1
ORDER BY valid_from DESC, version DESC LIMIT 1)sql";

constexpr std::string_view kLoadRoster = R"sql(
SELECT id::text, published_values::text
FROM roster_assignments
WHERE employee_id = $1 AND work_date = $2 AND published_values IS NOT NULL)sql";

constexpr std::string_view kLoadAdjustments = R"sql(
SELECT id::text, adjustment_type, adjustment_payload::text
FROM attendance_adjustments
WHERE employee_id = $1 AND work_date = $2 AND status = 'applied'
ORDER BY created_at, id)sql";

constexpr std::string_view kLoadShift = R"sql(
SELECT id::text, code, name, shift_type, version, start_time::text, end_time::text, crosses_midnight,
       unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins, late_out_allowance_mins,
       expected_work_mins, segments::text
FROM shift_templates WHERE id = $1)sql";

constexpr std::string_view kLoadAbsenceCode = R"sql(
SELECT id::text, code, name, expected_to_attend, export_code FROM absence_codes WHERE id = $1)sql";

constexpr std::string_view kHoliday = R"sql(
SELECT EXISTS (SELECT 1 FROM holidays WHERE date = $1 AND is_observed))sql";

constexpr std::string_view kLoadPunches = R"sql(
SELECT id::text, raw_punch_id, employee_id::text, punch_time, direction, is_void, source, created_at
FROM punch_events
WHERE employee_id = $1 AND punch_time >= $2 AND punch_time < $3
ORDER BY punch_time)sql";

constexpr std::string_view kLoadOutages = R"sql(
SELECT started_at, ended_at FROM device_poll_outages
WHERE started_at < $2 AND (ended_at IS NULL OR ended_at > $1))sql";

constexpr std::string_view kLoadDay = R"sql(
SELECT id::text, locked, day_status, worked_minutes, first_in, last_out, late_minutes
FROM attendance_days WHERE employee_id = $1 AND work_date = $2)sql";

constexpr std::string_view kLockingPeriod = R"sql(
SELECT id::text FROM periods
WHERE status IN ('locked', 'exported') AND start_date <= $1 AND end_date >= $1
ORDER BY start_date LIMIT 1)sql";

constexpr std::string_view kInsertStub = R"sql(
INSERT INTO attendance_days (employee_id, work_date, day_status, locked, locked_by_period_id)
VALUES ($1, $2, 'locked', true, $3) RETURNING id::text)sql";

constexpr std::string_view kLockedChange = R"sql(
INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status)
VALUES ($1, $2, $3, 'LOCKED_PERIOD_CHANGE', 'critical', 'open')
ON CONFLICT (attendance_day_id, exception_code)
DO UPDATE SET status = 'open' WHERE attendance_exceptions.status = 'auto_cleared')sql";

constexpr std::string_view kInsertDay = R"sql(
INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, absence_code_id, first_in,
  last_out, worked_minutes, rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes, is_absent)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING id::text)sql";

constexpr std::string_view kUpdateDay = R"sql(
UPDATE attendance_days SET day_status = $2, shift_template_id = $3, absence_code_id = $4, first_in = $5,
  last_out = $6, worked_minutes = $7, rounded_worked_minutes = $8, break_minutes = $9, late_minutes = $10,
  early_out_minutes = $11, is_absent = $12, updated_at = now()
WHERE id = $1)sql";

constexpr std::string_view kDeleteSessions = "DELETE FROM attendance_sessions WHERE attendance_day_id = $1";

constexpr std::string_view kInsertSession = R"sql(
INSERT INTO attendance_sessions (attendance_day_id, in_time, out_time, worked_minutes, session_seq)
VALUES ($1, $2, $3, $4, $5))sql";

constexpr std::string_view kUpsertException = R"sql(
INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status)
VALUES ($1, $2, $3, $4, $5, 'open')
ON CONFLICT (attendance_day_id, exception_code)
DO UPDATE SET severity = EXCLUDED.severity,
  status = CASE WHEN attendance_exceptions.status = 'auto_cleared' THEN 'open'
                ELSE attendance_exceptions.status END)sql";

constexpr std::string_view kAutoClear = R"sql(
UPDATE attendance_exceptions SET status = 'auto_cleared'
WHERE attendance_day_id = $1 AND status = 'open' AND NOT (exception_code = ANY ($2::text[])))sql";

constexpr std::string_view kSetSnapshot = "UPDATE attendance_days SET shift_snapshot = $2::jsonb WHERE id = $1";

constexpr std::string_view kWeekStart = "SELECT value #>> '{}' FROM settings WHERE key = 'week_start_day'";


// A payload value that is a JSON string holding a UUID.
std::optional<std::string> PayloadUUID(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return ParseUUID(it->get<std::string>());
}

bool SameTime(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::optional<std::string> OptText(const std::optional<std::string>& s) { return s; }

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

Result<std::vector<Worker::Adjustment>> Worker::loadAdjustments(db::Tx& tx, std::string_view employee_id,
                                                                Date work_date) {
  auto rows = tx.Exec(kLoadAdjustments, std::string(employee_id), db::DateParam(work_date));
  if (!rows) return Fail(rows.error());
  std::vector<Adjustment> out;
  for (const auto& row : *rows) {
    Adjustment a{row[0].c_str(), row[1].c_str(), Json::object()};
    auto payload = ParseJson(row[2].c_str());
    if (!payload || !(payload->is_object() || payload->is_null())) {
      return Fail(
          "adjustment " + a.id + " payload: ",
          Error::Plain("cannot decode " + std::string(payload ? payload->type_name() : "text") + " into an object"));
    }
    if (payload->is_object()) a.payload = std::move(*payload);
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<models::PunchEvent>> Worker::loadPunches(db::Tx& tx, std::string_view employee_id, Instant from,
                                                            Instant to) {
  auto rows = tx.Exec(kLoadPunches, std::string(employee_id), db::TimeParam(from), db::TimeParam(to));
  if (!rows) return Fail(rows.error());
  std::vector<models::PunchEvent> out;
  for (const auto& row : *rows) {
    models::PunchEvent p;
    p.ID = row[0].c_str();
    p.RawPunchID = db::GetOptInt(row[1]);
    p.EmployeeID = row[2].c_str();
    p.PunchTime = db::GetTime(row[3]);
    p.Direction = row[4].c_str();
    p.IsVoid = row[5].as<bool>();
    p.Source = row[6].c_str();
    p.CreatedAt = db::GetTime(row[7]);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<TimeRange>> Worker::loadOutages(db::Tx& tx, Instant from, Instant to) {
  auto rows = tx.Exec(kLoadOutages, db::TimeParam(from), db::TimeParam(to));
  if (!rows) return Fail("load clock outages: ", rows.error());
  std::vector<TimeRange> out;
  for (const auto& row : *rows) out.push_back({db::GetTime(row[0]), db::GetOptTime(row[1])});
  return out;
}

int Worker::weekStart(db::Tx& tx) {
  auto rows = tx.Exec(kWeekStart);
  if (!rows || rows->empty() || (*rows)[0][0].is_null()) return 1;
  return overtime::ParseWeekStart((*rows)[0][0].c_str());
}

Status Worker::complete(db::Tx& tx, std::string_view employee_id, Date work_date, int64_t dirty_seq) {
  if (auto ok = recalc::Complete(tx, employee_id, work_date, dirty_seq); !ok) return Fail(ok.error());
  return tx.Commit();
}

Status Worker::RebuildDay(std::string_view employee_id_in, Date work_date, int64_t dirty_seq) {
  const std::string employee_id(employee_id_in);
  const std::string date_text = FormatDate(work_date);
  auto txr = pool_->Begin();
  if (!txr) return Fail(txr.error());
  db::Tx& tx = *txr;

  // 2. One rebuild per employee-day at a time, in any process.
  if (auto ok = db::locks::LockEmployeeDay(tx, employee_id, work_date); !ok) return Fail(ok.error());

  // 3. Employee.
  RebuildInput in;
  {
    auto row = tx.ExecRow(kLoadEmployee, employee_id);
    if (!row) return Fail("load employee: ", row.error());
    auto& e = in.Employee;
    e.ID = (*row)[0].c_str();
    e.EmployeeCode = (*row)[1].c_str();
    e.FirstName = (*row)[2].c_str();
    e.LastName = (*row)[3].c_str();
    e.DepartmentID = (*row)[4].c_str();
    e.Status = (*row)[5].c_str();
    e.TerminationDate = db::GetOptDate((*row)[6]);
  }
  in.WorkDate = work_date;

  // 4. Policy.
  {
    auto rows = tx.Exec(kLoadPolicy, date_text);
    if (!rows) return Fail("load policy: ", rows.error());
    if (rows->empty()) {
      in.Policy = defaultPolicy();
    } else {
      const auto& r = (*rows)[0];
      in.Policy.GraceInMins = r[0].as<int>();
      in.Policy.GraceOutMins = r[1].as<int>();
      in.Policy.RoundingRule = r[2].c_str();
      in.Policy.EarlyInAllowanceMins = r[3].as<int>();
      in.Policy.LateOutAllowanceMins = r[4].as<int>();
      in.Policy.DuplicateWindowSeconds = r[5].as<int>();
      in.Policy.AbsenceCutoffHours = r[6].as<int>();
    }
  }

  // 5. Published roster entry.
  std::optional<std::string> shift_id, absence_id;
  std::optional<Json> snapshot;
  {
    auto rows = tx.Exec(kLoadRoster, employee_id, date_text);
    if (!rows) return Fail("load roster: ", rows.error());
    if (!rows->empty()) {
      models::RosterAssignment ra;
      ra.ID = (*rows)[0][0].c_str();
      ra.EmployeeID = employee_id;
      ra.WorkDate = work_date;
      auto pv = ParseJson((*rows)[0][1].c_str());
      if (!pv || !pv->is_object()) return Fail("load roster: ", Error::Plain("published values are not an object"));
      auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = pv->find(key);
        if (it == pv->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      ra.ShiftTemplateID = str("shift_template_id");
      ra.AbsenceCodeID = str("absence_code_id");
      if (auto it = pv->find("is_day_off"); it != pv->end() && it->is_boolean()) ra.IsDayOff = it->get<bool>();
      if (auto it = pv->find("shift_snapshot"); it != pv->end() && it->is_object()) {
        Json snap = *it;
        snap.erase("valid_from");
        snap.erase("created_at");
        snapshot = std::move(snap);
      }
      ra.PublishedValues = *pv;
      ra.PublishedAt = std::nullopt;
      shift_id = ra.ShiftTemplateID;
      absence_id = ra.AbsenceCodeID;
      in.Roster = std::move(ra);
    }
  }

  // 6-7. Corrections, then the shift and absence code in force.
  auto adjustments = loadAdjustments(tx, employee_id, work_date);
  if (!adjustments) return Fail(adjustments.error());
  for (const auto& a : *adjustments) {
    if (a.kind == "override_shift") {
      if (auto id = PayloadUUID(a.payload, "shift_template_id")) {
        shift_id = *id;
        snapshot.reset();
      }
    } else if (a.kind == "override_status") {
      if (auto id = PayloadUUID(a.payload, "absence_code_id")) absence_id = *id;
    }
  }

  // 8. Shift: the template row, replaced by the published snapshot if any.
  if (shift_id) {
    auto row = tx.ExecRow(kLoadShift, *shift_id);
    if (!row) return Fail("load shift: ", row.error());
    models::ShiftTemplate s;
    const auto& r = *row;
    s.ID = r[0].c_str();
    s.Code = r[1].c_str();
    s.Name = r[2].c_str();
    s.ShiftType = r[3].c_str();
    s.Version = r[4].as<int>();
    s.StartTime = r[5].c_str();
    s.EndTime = r[6].c_str();
    s.CrossesMidnight = r[7].as<bool>();
    s.UnpaidBreakMins = r[8].as<int>();
    s.GraceInMins = r[9].as<int>();
    s.GraceOutMins = r[10].as<int>();
    s.EarlyInAllowanceMins = r[11].as<int>();
    s.LateOutAllowanceMins = r[12].as<int>();
    s.ExpectedWorkMins = r[13].as<int>();
    if (!r[14].is_null()) {
      auto segs = ParseJson(r[14].c_str());
      if (segs && segs->is_array()) {
        for (const auto& seg : *segs) {
          auto decoded = models::FromJson<models::ShiftSegment>(seg);
          if (decoded) s.Segments.push_back(*decoded);
        }
      }
    }
    if (snapshot) {
      auto decoded = models::FromJson<models::ShiftTemplate>(*snapshot);
      if (!decoded) return Fail("published shift snapshot: ", decoded.error());
      s = *decoded;
    }
    in.Shift = std::move(s);
  }

  // 9. Absence code.
  if (absence_id) {
    auto row = tx.ExecRow(kLoadAbsenceCode, *absence_id);
    if (!row) return Fail("load absence code: ", row.error());
    models::AbsenceCode a;
    a.ID = (*row)[0].c_str();
    a.Code = (*row)[1].c_str();
    a.Name = (*row)[2].c_str();
    a.ExpectedToAttend = (*row)[3].as<bool>();
    a.ExportCode = (*row)[4].c_str();
    in.AbsenceCode = std::move(a);
  }

  // 10. Holiday.
  {
    auto row = tx.ExecRow(kHoliday, date_text);
    if (!row) return Fail("load holiday: ", row.error());
    in.IsHoliday = (*row)[0].as<bool>();
  }

  // 11. Punch window.
  Instant from, to;
  if (in.Shift) {
    const ShiftSpan span = ShiftWindow(work_date, *in.Shift, zone_);
    from = span.Start - std::chrono::minutes(in.Shift->EarlyInAllowanceMins);
    to = span.End + std::chrono::minutes(in.Shift->LateOutAllowanceMins);
  } else {
    from = zone_.StartOfDay(work_date);
    to = zone_.StartOfDay(work_date + std::chrono::days(1));
  }

  // 12-13. Punches, with added and voided ones.
  auto punches = loadPunches(tx, employee_id, from, to);
  if (!punches) return Fail(punches.error());
  in.Punches = std::move(*punches);
  std::set<std::string> voided;
  for (const auto& a : *adjustments) {
    if (a.kind == "add_punch") {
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
    } else if (a.kind == "void_punch") {
      if (auto id = PayloadUUID(a.payload, "punch_id")) voided.insert(*id);
    }
  }
  for (auto& p : in.Punches) {
    if (voided.count(p.ID)) p.IsVoid = true;
  }

  // 14. Termination.
  bool after_termination = false;
  if (in.Employee.TerminationDate && work_date > *in.Employee.TerminationDate) {
    for (auto& p : in.Punches) {
      if (!p.IsVoid) {
        p.IsVoid = true;
        after_termination = true;
      }
    }
  }

  // 15. Clock outages, only with a shift.
  if (in.Shift) {
    auto outages = loadOutages(tx, from, to);
    if (!outages) return Fail(outages.error());
    in.ClockOutages = std::move(*outages);
  }

  // 16-17. Compute.
  in.Loc = zone_;
  in.Now = now_();
  RebuildOutput out = engine_.RebuildEmployeeDay(in);
  if (after_termination) {
    models::AttendanceException ex;
    ex.ExceptionCode = "PUNCH_AFTER_TERMINATION";
    ex.Severity = "critical";
    ex.Status = "open";
    out.Exceptions.push_back(std::move(ex));
  }

  // 18-19. Stored day and lock.
  std::optional<std::string> day_id;
  bool locked = false;
  std::optional<std::string> locking_period;
  struct Stored {
    std::string status;
    int worked = 0, late = 0;
    std::optional<Instant> first_in, last_out;
  } stored;
  {
    auto rows = tx.Exec(kLoadDay, employee_id, date_text);
    if (!rows) return Fail("load attendance day: ", rows.error());
    if (!rows->empty()) {
      const auto& r = (*rows)[0];
      day_id = r[0].c_str();
      locked = r[1].as<bool>();
      stored.status = r[2].c_str();
      stored.worked = r[3].as<int>();
      stored.first_in = db::GetOptTime(r[4]);
      stored.last_out = db::GetOptTime(r[5]);
      stored.late = r[6].as<int>();
    } else {
      auto p = tx.Exec(kLockingPeriod, date_text);
      if (!p) return Fail(p.error());
      if (!p->empty()) {
        locked = true;
        locking_period = (*p)[0][0].c_str();
      }
    }
  }

  // 20. Locked: the stored figures stay; a difference is only reported.
  if (locked) {
    const bool changed = !day_id || stored.status != out.DayStatus || stored.worked != out.WorkedMinutes ||
                         stored.late != out.LateMinutes || !SameTime(stored.first_in, out.FirstIn) ||
                         !SameTime(stored.last_out, out.LastOut);
    if (!day_id) {
      auto row = tx.ExecRow(kInsertStub, employee_id, date_text, *locking_period);
      if (!row) return Fail("create locked day: ", row.error());
      day_id = (*row)[0].c_str();
    }
    if (changed) {
      if (auto r = tx.Exec(kLockedChange, *day_id, employee_id, date_text); !r) return Fail(r.error());
    }
    return complete(tx, employee_id, work_date, dirty_seq);
  }

  // 21. The day.
  {
    const auto first_in = db::TimeParam(out.FirstIn);
    const auto last_out = db::TimeParam(out.LastOut);
    if (!day_id) {
      auto row = tx.ExecRow(kInsertDay, employee_id, date_text, out.DayStatus, OptText(shift_id), OptText(absence_id),
                            first_in, last_out, out.WorkedMinutes, out.RoundedWorkedMinutes, out.BreakMinutes,
                            out.LateMinutes, out.EarlyOutMinutes, out.IsAbsent);
      if (!row) return Fail("write attendance day: ", row.error());
      day_id = (*row)[0].c_str();
    } else {
      auto r = tx.Exec(kUpdateDay, *day_id, out.DayStatus, OptText(shift_id), OptText(absence_id), first_in, last_out,
                       out.WorkedMinutes, out.RoundedWorkedMinutes, out.BreakMinutes, out.LateMinutes,
                       out.EarlyOutMinutes, out.IsAbsent);
      if (!r) return Fail("write attendance day: ", r.error());
    }
  }

  // 22. Sessions.
  if (auto r = tx.Exec(kDeleteSessions, *day_id); !r) return Fail(r.error());
  for (const auto& s : out.Sessions) {
    auto r = tx.Exec(kInsertSession, *day_id, db::TimeParam(s.InTime), db::TimeParam(s.OutTime), s.WorkedMinutes,
                     s.SessionSeq);
    if (!r) return Fail(r.error());
  }

  // 23-24. Exceptions: raised ones upserted, the rest auto-cleared.
  std::vector<std::string> codes;
  for (const auto& ex : out.Exceptions) {
    auto r = tx.Exec(kUpsertException, *day_id, employee_id, date_text, ex.ExceptionCode, ex.Severity);
    if (!r) return Fail(r.error());
    codes.push_back(ex.ExceptionCode);
  }
  if (auto r = tx.Exec(kAutoClear, *day_id, db::ArrayParam(codes)); !r) return Fail(r.error());

  // 25. The shift as used.
  {
    std::optional<std::string> snap;
    if (in.Shift) snap = models::ToJson(*in.Shift).dump();
    if (auto r = tx.Exec(kSetSnapshot, *day_id, snap); !r) return Fail(r.error());
  }

  // 26-27. The week's overtime.
  if (auto ok = overtime::EvaluateWeekTx(tx, employee_id, work_date, weekStart(tx), zone_); !ok) {
    return Fail("overtime evaluation: ", ok.error());
  }

  // 28.
  return complete(tx, employee_id, work_date, dirty_seq);
}

}  // namespace kestrelon::attendance
