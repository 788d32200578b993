// The attendance records as the review reads them: for each, the column list
// (with the tables it joins) and its Scan function.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "models/attendance.h"
#include "models/overtime.h"

namespace kestrelon::attendance {

// A day with its employee (code; first name, a blank, last name), department
// name and the codes of its shift template and absence code (empty when none).
// Joins: attendance_days d, employees e, departments dep, shift_templates st,
// absence_codes ac (kDayFrom).
inline constexpr std::string_view kDayColumns = R"sql(
  d.id::text, d.employee_id::text, d.work_date, d.day_status, d.shift_template_id::text, d.absence_code_id::text,
  d.first_in, d.last_out, d.worked_minutes, d.rounded_worked_minutes, d.break_minutes, d.late_minutes,
  d.early_out_minutes, d.is_absent, d.locked, d.locked_by_period_id::text, d.updated_at, e.employee_code,
  e.first_name || ' ' || e.last_name, COALESCE(dep.name, ''), COALESCE(st.code, ''), COALESCE(ac.code, ''))sql";
inline constexpr std::string_view kDayFrom = R"sql(
FROM attendance_days d
JOIN employees e ON e.id = d.employee_id
LEFT JOIN departments dep ON dep.id = e.department_id
LEFT JOIN shift_templates st ON st.id = d.shift_template_id
LEFT JOIN absence_codes ac ON ac.id = d.absence_code_id)sql";
inline constexpr int kDayColumnCount = 22;
models::AttendanceDay ScanDay(const pqxx::row& row);

// Joins: attendance_sessions s.
inline constexpr std::string_view kSessionColumns =
    "s.id::text, s.attendance_day_id::text, s.in_time, s.out_time, s.worked_minutes, s.session_seq";
models::AttendanceSession ScanSession(const pqxx::row& row);

// An exception; the employee and department names are filled only where the
// statement joins them (kQueueColumns).
inline constexpr std::string_view kExceptionColumns = R"sql(
  x.id::text, x.attendance_day_id::text, x.employee_id::text, x.work_date, x.exception_code, x.severity, x.status,
  COALESCE(x.resolution_type, ''), COALESCE(x.resolution_reason, ''), x.resolved_by::text, x.resolved_at,
  x.created_at)sql";
inline constexpr std::string_view kQueueColumns =
    ", e.first_name || ' ' || e.last_name, e.employee_code, "
    "COALESCE(dep.name, '')";
models::AttendanceException ScanException(const pqxx::row& row);
models::AttendanceException ScanQueuedException(const pqxx::row& row);

// A punch event with the clock user code of its raw punch and its clock's
// name. Joins: punch_events pe, clock_raw_punches rp, devices dv.
inline constexpr std::string_view kDayPunchColumns = R"sql(
  pe.id::text, pe.punch_time, pe.direction, pe.source, pe.is_void, pe.raw_punch_id, COALESCE(dv.name, ''),
  COALESCE(rp.clock_user_code, ''))sql";
models::DayPunchItem ScanDayPunch(const pqxx::row& row);

// A correction with its payload as JSON text and its creator's user name.
// Joins: attendance_adjustments a, users u.
inline constexpr std::string_view kAdjustmentViewColumns = R"sql(
  a.id::text, a.attendance_day_id::text, a.employee_id::text, a.work_date, a.adjustment_type,
  COALESCE(a.adjustment_payload::text, ''), a.reason_code, a.reason_text, a.status, a.created_by::text, a.created_at,
  COALESCE(u.username, ''))sql";
models::AttendanceAdjustment ScanAdjustmentView(const pqxx::row& row);

// The members of an overtime flag that a day shows. Joins: overtime_flags f.
inline constexpr std::string_view kDayFlagColumns = R"sql(
  f.id::text, f.employee_id::text, f.work_date, f.category_code, f.flagged_minutes, COALESCE(f.approved_minutes, 0),
  f.status, f.created_at)sql";
models::OvertimeFlag ScanDayFlag(const pqxx::row& row);

// Joins: audit_events ev.
inline constexpr std::string_view kDayAuditColumns = "ev.id, COALESCE(ev.actor_username, ''), ev.action, ev.created_at";
models::DayAuditItem ScanDayAudit(const pqxx::row& row);

}  // namespace kestrelon::attendance
