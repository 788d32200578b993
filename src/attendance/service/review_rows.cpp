/*
 * Turns result rows of the review's queries into model structs, one Scan function per record kind,
 * each reading columns by position in the order of its column list in review_rows.h. Nullable
 * columns go through the db::GetOpt helpers into optional members. Text that the lists wrap in
 * COALESCE arrives as an empty string, and uuid columns are cast to text so they read as plain
 * strings. A statement that appends columns after a list reads them itself after calling the
 * matching Scan.
 */
#include "attendance/service/review_rows.h"

#include "db/db.h"

namespace kestrelon::attendance {

// Reads positions 0 to 21 of kDayColumns in order, so inserting or reordering a column there
// shifts every later field; any extra columns start at kDayColumnCount.
models::AttendanceDay ScanDay(const pqxx::row& r) {
  models::AttendanceDay d;
  d.ID = r[0].c_str();
  d.EmployeeID = r[1].c_str();
  d.WorkDate = db::GetDate(r[2]);
  d.DayStatus = r[3].c_str();
  d.ShiftTemplateID = db::GetOptStr(r[4]);
  d.AbsenceCodeID = db::GetOptStr(r[5]);
  d.FirstIn = db::GetOptTime(r[6]);
  d.LastOut = db::GetOptTime(r[7]);
  // The minute figures and flags are read with as<>, which throws on NULL or unconvertible text,
  // so such a row fails its whole scan.
  d.WorkedMinutes = r[8].as<int>();
  d.RoundedWorkedMinutes = r[9].as<int>();
  d.BreakMinutes = r[10].as<int>();
  d.LateMinutes = r[11].as<int>();
  d.EarlyOutMinutes = r[12].as<int>();
  d.IsAbsent = r[13].as<bool>();
  d.Locked = r[14].as<bool>();
  d.LockedByPeriodID = db::GetOptStr(r[15]);
  d.UpdatedAt = db::GetTime(r[16]);
  d.EmployeeCode = r[17].c_str();
  d.EmployeeName = r[18].c_str();
  // These left-joined names come through COALESCE, so a day with no department, template or
  // absence code reads empty strings here, not nulls.
  d.DepartmentName = r[19].c_str();
  d.ShiftCode = r[20].c_str();
  d.AbsenceCode = r[21].c_str();
  return d;
}

models::AttendanceSession ScanSession(const pqxx::row& r) {
  models::AttendanceSession s;
  s.ID = r[0].c_str();
  s.AttendanceDayID = r[1].c_str();
  s.InTime = db::GetTime(r[2]);
  s.OutTime = db::GetOptTime(r[3]);
  s.WorkedMinutes = r[4].as<int>();
  s.SessionSeq = r[5].as<int>();
  return s;
}

models::AttendanceException ScanException(const pqxx::row& r) {
  models::AttendanceException x;
  x.ID = r[0].c_str();
  x.AttendanceDayID = r[1].c_str();
  x.EmployeeID = r[2].c_str();
  x.WorkDate = db::GetDate(r[3]);
  x.ExceptionCode = r[4].c_str();
  x.Severity = r[5].c_str();
  x.Status = r[6].c_str();
  x.ResolutionType = r[7].c_str();
  x.ResolutionReason = r[8].c_str();
  x.ResolvedBy = db::GetOptStr(r[9]);
  x.ResolvedAt = db::GetOptTime(r[10]);
  x.CreatedAt = db::GetTime(r[11]);
  return x;
}

models::AttendanceException ScanQueuedException(const pqxx::row& r) {
  // The first twelve columns are exactly kExceptionColumns, so ScanException reads them and
  // kQueueColumns supplies positions 12 to 14: full name, employee code, department.
  models::AttendanceException x = ScanException(r);
  x.EmployeeName = r[12].c_str();
  x.EmployeeCode = r[13].c_str();
  x.DepartmentName = r[14].c_str();
  return x;
}

models::DayPunchItem ScanDayPunch(const pqxx::row& r) {
  models::DayPunchItem p;
  p.ID = r[0].c_str();
  p.PunchTime = db::GetTime(r[1]);
  p.Direction = r[2].c_str();
  p.Source = r[3].c_str();
  p.IsVoid = r[4].as<bool>();
  p.RawPunchID = db::GetOptInt(r[5]);
  p.DeviceName = r[6].c_str();
  p.ClockUserCode = r[7].c_str();
  return p;
}

models::AttendanceAdjustment ScanAdjustmentView(const pqxx::row& r) {
  models::AttendanceAdjustment a;
  a.ID = r[0].c_str();
  a.AttendanceDayID = r[1].c_str();
  a.EmployeeID = r[2].c_str();
  a.WorkDate = db::GetDate(r[3]);
  a.AdjustmentType = r[4].c_str();
  a.AdjustmentPayload = r[5].c_str();
  a.ReasonCode = r[6].c_str();
  a.ReasonText = r[7].c_str();
  a.Status = r[8].c_str();
  a.CreatedBy = r[9].c_str();
  a.CreatedAt = db::GetTime(r[10]);
  a.CreatedByUsername = r[11].c_str();
  return a;
}

models::OvertimeFlag ScanDayFlag(const pqxx::row& r) {
  models::OvertimeFlag f;
  f.ID = r[0].c_str();
  f.EmployeeID = r[1].c_str();
  f.WorkDate = db::GetDate(r[2]);
  f.CategoryCode = r[3].c_str();
  f.FlaggedMinutes = r[4].as<int>();
  f.ApprovedMinutes = r[5].as<int>();
  f.Status = r[6].c_str();
  f.CreatedAt = db::GetTime(r[7]);
  return f;
}

models::DayAuditItem ScanDayAudit(const pqxx::row& r) {
  models::DayAuditItem a;
  // The audit id is the only id here read as a 64-bit number; its column list does not cast it to
  // text.
  a.ID = r[0].as<int64_t>();
  a.ActorUsername = r[1].c_str();
  a.Action = r[2].c_str();
  a.CreatedAt = db::GetTime(r[3]);
  return a;
}

}  // namespace kestrelon::attendance
