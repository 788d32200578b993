#include "attendance/worker/day_store.h"

#include "db/params.h"
#include "db/scan.h"
#include "models/models.h"

namespace kestrelon::attendance {

namespace {

// Row-locked: a period lock that committed after this read would otherwise
// see its frozen figures overwritten by the update that follows. Waiting here
// instead, the read returns the day as the lock left it.
const std::string kSelectDay = "SELECT " + std::string(kStoredDayColumns) +
                               " FROM attendance_days WHERE employee_id = $1 AND work_date = $2 FOR NO KEY UPDATE";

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

Status ReplaceSessions(db::Tx& tx, std::string_view day_id, const std::vector<models::AttendanceSession>& sessions) {
  if (auto r = tx.Exec(kDeleteSessions, Text(day_id)); !r) return Fail(r.error());
  for (const auto& s : sessions) {
    auto r = tx.Exec(kInsertSession, Text(day_id), db::TimeParam(s.InTime), db::TimeParam(s.OutTime), s.WorkedMinutes,
                     s.SessionSeq);
    if (!r) return Fail(r.error());
  }
  return {};
}

Status WriteExceptions(db::Tx& tx, std::string_view day_id, std::string_view employee_id, Date work_date,
                       const std::vector<models::AttendanceException>& exceptions) {
  std::vector<std::string> codes;
  for (const auto& ex : exceptions) {
    auto r = tx.Exec(kUpsertException, Text(day_id), Text(employee_id), db::DateParam(work_date), ex.ExceptionCode,
                     ex.Severity);
    if (!r) return Fail(r.error());
    codes.push_back(ex.ExceptionCode);
  }
  if (auto r = tx.Exec(kAutoClear, Text(day_id), db::ArrayParam(codes)); !r) return Fail(r.error());
  return {};
}

Status SetShiftSnapshot(db::Tx& tx, std::string_view day_id, const std::optional<models::ShiftTemplate>& shift) {
  std::optional<std::string> snap;
  try {
    if (shift) snap = models::ToJson(*shift).dump();
  } catch (...) {
    return Fail(db::CurrentError());
  }
  if (auto r = tx.Exec(kSetSnapshot, Text(day_id), snap); !r) return Fail(r.error());
  return {};
}

}  // namespace kestrelon::attendance
