#include "attendance/worker/day_store.h"

#include <algorithm>

#include "db/params.h"
#include "db/scan.h"
#include "models/models.h"

namespace kestrelon::attendance {

namespace {

// Row-locked: a period lock that committed after this read would otherwise
// see its frozen figures overwritten by the update that follows. Waiting here
// instead, the read returns the day as the lock left it.
const std::string kSelectDayText = "SELECT " + std::string(kStoredDayColumns) +
                                   " FROM attendance_days WHERE employee_id = $1 AND work_date = $2 FOR NO KEY UPDATE";
const db::Prepared kSelectDay{"rebuild_stored_day", kSelectDayText};

constexpr db::Prepared kInsertStub{"rebuild_insert_stub", R"sql(
INSERT INTO attendance_days (employee_id, work_date, day_status, locked, locked_by_period_id)
VALUES ($1, $2, 'locked', true, $3) RETURNING id::text)sql"};

constexpr db::Prepared kLockedChange{"rebuild_locked_change", R"sql(
INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status)
VALUES ($1, $2, $3, 'LOCKED_PERIOD_CHANGE', 'critical', 'open')
ON CONFLICT (attendance_day_id, exception_code)
DO UPDATE SET status = 'open' WHERE attendance_exceptions.status = 'auto_cleared')sql"};

constexpr db::Prepared kInsertDay{"rebuild_insert_day", R"sql(
INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, absence_code_id, first_in,
  last_out, worked_minutes, rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes, is_absent)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING id::text)sql"};

constexpr db::Prepared kUpdateDay{"rebuild_update_day", R"sql(
UPDATE attendance_days SET day_status = $2, shift_template_id = $3, absence_code_id = $4, first_in = $5,
  last_out = $6, worked_minutes = $7, rounded_worked_minutes = $8, break_minutes = $9, late_minutes = $10,
  early_out_minutes = $11, is_absent = $12, updated_at = now()
WHERE id = $1)sql"};

// The day's sessions replaced by the computed ones (in order) and the shift
// as used stored on the day, in one statement. The sub-statements work on
// different tables, so their order does not matter.
constexpr db::Prepared kWriteSessions{"rebuild_write_sessions", R"sql(
WITH snapshot AS (UPDATE attendance_days SET shift_snapshot = $6::jsonb WHERE id = $1),
gone AS (DELETE FROM attendance_sessions WHERE attendance_day_id = $1)
INSERT INTO attendance_sessions (attendance_day_id, in_time, out_time, worked_minutes, session_seq)
SELECT $1, s.in_time, s.out_time, s.worked_minutes, s.session_seq
FROM unnest($2::timestamptz[], $3::timestamptz[], $4::int[], $5::int[]) WITH ORDINALITY
       AS s(in_time, out_time, worked_minutes, session_seq, n)
ORDER BY s.n)sql"};

// Each computed exception upserted (a new severity; "auto_cleared" back to
// "open", other statuses kept) and the day's other open exceptions
// auto-cleared, in one statement: the two touch disjoint sets of codes.
constexpr db::Prepared kWriteExceptions{"rebuild_write_exceptions", R"sql(
WITH raised AS (
  INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status)
  SELECT $1, $2, $3, e.code, e.severity, 'open'
  FROM unnest($4::text[], $5::text[]) WITH ORDINALITY AS e(code, severity, n)
  ORDER BY e.n
  ON CONFLICT (attendance_day_id, exception_code)
  DO UPDATE SET severity = EXCLUDED.severity,
    status = CASE WHEN attendance_exceptions.status = 'auto_cleared' THEN 'open'
                  ELSE attendance_exceptions.status END)
UPDATE attendance_exceptions SET status = 'auto_cleared'
WHERE attendance_day_id = $1 AND status = 'open' AND NOT (exception_code = ANY ($4::text[])))sql"};

std::string Text(std::string_view s) { return std::string(s); }

Result<std::string> ReturnedID(const Result<pqxx::row>& row) {
  if (!row) return Fail(row.error());
  return std::string((*row)[0].c_str());
}

}  // namespace

StoredDay ScanStoredDay(const pqxx::row& r) {
  StoredDay d;
  d.ID = r[0].c_str();
  d.Locked = r[1].as<bool>();
  d.Status = r[2].c_str();
  d.WorkedMinutes = r[3].as<int>();
  d.FirstIn = db::GetOptTime(r[4]);
  d.LastOut = db::GetOptTime(r[5]);
  d.LateMinutes = r[6].as<int>();
  return d;
}

Result<std::optional<StoredDay>> LoadStoredDay(db::Tx& tx, std::string_view employee_id, Date work_date) {
  return db::ScanFirst(tx, kSelectDay, ScanStoredDay, Text(employee_id), db::DateParam(work_date));
}

Result<std::string> InsertLockedStub(db::Tx& tx, std::string_view employee_id, Date work_date,
                                     std::string_view period_id) {
  return ReturnedID(tx.ExecRow(kInsertStub, Text(employee_id), db::DateParam(work_date), Text(period_id)));
}

Status RaiseLockedChange(db::Tx& tx, std::string_view day_id, std::string_view employee_id, Date work_date) {
  if (auto r = tx.Exec(kLockedChange, Text(day_id), Text(employee_id), db::DateParam(work_date)); !r)
    return Fail(r.error());
  return {};
}

Result<std::string> InsertDay(db::Tx& tx, std::string_view employee_id, Date work_date, const DayFigures& f) {
  const auto& o = f.out;
  return ReturnedID(tx.ExecRow(kInsertDay, Text(employee_id), db::DateParam(work_date), o.DayStatus, f.shift_id,
                               f.absence_code_id, db::TimeParam(o.FirstIn), db::TimeParam(o.LastOut), o.WorkedMinutes,
                               o.RoundedWorkedMinutes, o.BreakMinutes, o.LateMinutes, o.EarlyOutMinutes, o.IsAbsent));
}

Status UpdateDay(db::Tx& tx, std::string_view day_id, const DayFigures& f) {
  const auto& o = f.out;
  auto r = tx.Exec(kUpdateDay, Text(day_id), o.DayStatus, f.shift_id, f.absence_code_id, db::TimeParam(o.FirstIn),
                   db::TimeParam(o.LastOut), o.WorkedMinutes, o.RoundedWorkedMinutes, o.BreakMinutes, o.LateMinutes,
                   o.EarlyOutMinutes, o.IsAbsent);
  if (!r) return Fail(r.error());
  return {};
}

Status WriteSessions(db::Tx& tx, std::string_view day_id, const std::vector<models::AttendanceSession>& sessions,
                     const std::optional<models::ShiftTemplate>& shift) {
  std::optional<std::string> snap;
  try {
    if (shift) snap = models::ToJson(*shift).dump();
  } catch (...) {
    return Fail(db::CurrentError());
  }
  std::vector<std::string> in;
  std::vector<std::optional<std::string>> out;
  std::vector<int> worked, seq;
  for (const auto& s : sessions) {
    in.push_back(db::TimeParam(s.InTime));
    out.push_back(db::TimeParam(s.OutTime));
    worked.push_back(s.WorkedMinutes);
    seq.push_back(s.SessionSeq);
  }
  auto r = tx.Exec(kWriteSessions, Text(day_id), db::ArrayParam(in), db::ArrayParam(out), db::ArrayParam(worked),
                   db::ArrayParam(seq), snap);
  if (!r) return Fail(r.error());
  return {};
}

Status WriteExceptions(db::Tx& tx, std::string_view day_id, std::string_view employee_id, Date work_date,
                       const std::vector<models::AttendanceException>& exceptions) {
  // A code raised twice is written once, with its last severity (as two
  // upserts in turn would leave it).
  std::vector<std::string> codes, severities;
  for (const auto& ex : exceptions) {
    auto it = std::find(codes.begin(), codes.end(), ex.ExceptionCode);
    if (it != codes.end()) {
      severities[static_cast<size_t>(it - codes.begin())] = ex.Severity;
      continue;
    }
    codes.push_back(ex.ExceptionCode);
    severities.push_back(ex.Severity);
  }
  auto r = tx.Exec(kWriteExceptions, Text(day_id), Text(employee_id), db::DateParam(work_date), db::ArrayParam(codes),
                   db::ArrayParam(severities));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kestrelon::attendance
