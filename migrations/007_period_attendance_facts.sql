-- The attendance facts that a payroll export reads: one row per attendance
-- day locked by a pay period (locked_by_period_id set), filtered by the
-- exporter on locked_by_period_id.
--
-- day_of_week: the English day name without padding ("Monday").
-- full_name: first name, a blank, last name.
-- shift_code, absence_code: codes of the day's template and absence code
-- (null when the day has none).
-- Overtime: only granted minutes count, that is approved_minutes of the
-- day's overtime flags whose status is "approved" or "auto_approved";
-- "flagged" and "rejected" flags add nothing.
--   ot_daily_minutes   = granted minutes of the "DAILY" flag,
--   ot_weekly_minutes  = granted minutes of the "WEEKLY" flag,
--   ot_holiday_minutes = granted minutes of the "HOLIDAY" flag,
--   total_overtime_minutes = granted minutes of every category of the day
--   ("PRE_SHIFT", "POST_SHIFT" and "DAY_OFF" included), so it is at least the
--   sum of the three columns above and agrees with the reports' overtime total.
SELECT pg_advisory_xact_lock(7306452158943);
SET LOCAL client_min_messages = warning;

CREATE OR REPLACE VIEW period_attendance_facts AS
SELECT d.locked_by_period_id,
       e.employee_code,
       e.first_name || ' ' || e.last_name AS full_name,
       dep.code AS department_code,
       d.work_date,
       to_char(d.work_date, 'FMDay') AS day_of_week,
       st.code AS shift_code,
       d.worked_minutes,
       d.rounded_worked_minutes,
       d.break_minutes,
       d.late_minutes,
       d.early_out_minutes,
       d.is_absent,
       d.day_status,
       ac.code AS absence_code,
       COALESCE(ot.daily, 0)::int AS ot_daily_minutes,
       COALESCE(ot.weekly, 0)::int AS ot_weekly_minutes,
       COALESCE(ot.holiday, 0)::int AS ot_holiday_minutes,
       COALESCE(ot.total, 0)::int AS total_overtime_minutes
  FROM attendance_days d
  JOIN employees e ON e.id = d.employee_id
  LEFT JOIN departments dep ON dep.id = e.department_id
  LEFT JOIN shift_templates st ON st.id = d.shift_template_id
  LEFT JOIN absence_codes ac ON ac.id = d.absence_code_id
  LEFT JOIN LATERAL (
        SELECT sum(f.approved_minutes) FILTER (WHERE f.category_code = 'DAILY') AS daily,
               sum(f.approved_minutes) FILTER (WHERE f.category_code = 'WEEKLY') AS weekly,
               sum(f.approved_minutes) FILTER (WHERE f.category_code = 'HOLIDAY') AS holiday,
               sum(f.approved_minutes) AS total
          FROM overtime_flags f
         WHERE f.employee_id = d.employee_id
           AND f.work_date = d.work_date
           AND f.status IN ('approved', 'auto_approved')
       ) ot ON true
 WHERE d.locked_by_period_id IS NOT NULL;
