/*
 * Writes a rebuilt employee-day on the rebuild's open transaction. Prepared statements cover a
 * locked stub for a new day inside a locked period, the LOCKED_PERIOD_CHANGE exception, and the
 * full write. The full write's text is an insert head or an update head followed by one shared
 * tail that replaces sessions, upserts exceptions and auto-clears the rest. WriteDay flattens the
 * computed sessions and exceptions into parallel arrays, folds duplicate codes, and picks the
 * update head when a stored id is given; both heads take the same 23 parameters.
 */
#include "attendance/worker/day_store.h"

#include <algorithm>

#include "db/params.h"
#include "db/scan.h"
#include "models/models.h"

namespace kestrelon::attendance {

namespace {

// The stub carries no computed figures, only the 'locked' status and the locking period, and
// returns its new id for the exception that may follow.
constexpr db::Prepared kInsertStub{"rebuild_insert_stub", R"sql(
INSERT INTO attendance_days (employee_id, work_date, day_status, locked, locked_by_period_id)
VALUES ($1, $2, 'locked', true, $3) RETURNING id::text)sql"};

// Because of the WHERE on DO UPDATE, an existing exception in any status other than auto_cleared
// is left unchanged; a new one is inserted open and critical.
constexpr db::Prepared kLockedChange{"rebuild_locked_change", R"sql(
INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status)
VALUES ($1, $2, $3, 'LOCKED_PERIOD_CHANGE', 'critical', 'open')
ON CONFLICT (attendance_day_id, exception_code)
DO UPDATE SET status = 'open' WHERE attendance_exceptions.status = 'auto_cleared')sql"};

// The day's row, inserted or updated, is the "day" of the statement that
// writes the rest: $1 employee, $2 work date, $3-$13 the figures, $14 the
// shift as used, $15-$18 the sessions, $19-$20 the exception codes and
// severities, $21 the stored day's id (updates only), $22-$23 the recheck
// time and the snapshot of the rebuild's first read.
constexpr std::string_view kInsertDayHead = R"sql(
WITH day AS (
  INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, absence_code_id, first_in,
    last_out, worked_minutes, rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes, is_absent,
    shift_snapshot, recheck_at, inputs_seen)
  SELECT $1::uuid, $2::date, $3::text, $4::uuid, $5::uuid, $6::timestamptz, $7::timestamptz, $8::int, $9::int,
    $10::int, $11::int, $12::int, $13::boolean, $14::jsonb, $22::timestamptz, $23::pg_snapshot
  WHERE $21::uuid IS NULL
  RETURNING id),
)sql";

// The update matches the stored id only together with the same employee and date; all
// sub-statements read one snapshot, so 'gone' deletes only the old sessions, never those the tail
// inserts.
constexpr std::string_view kUpdateDayHead = R"sql(
WITH day AS (
  UPDATE attendance_days SET day_status = $3, shift_template_id = $4, absence_code_id = $5, first_in = $6,
    last_out = $7, worked_minutes = $8, rounded_worked_minutes = $9, break_minutes = $10, late_minutes = $11,
    early_out_minutes = $12, is_absent = $13, shift_snapshot = $14::jsonb, recheck_at = $22::timestamptz,
    inputs_seen = $23::pg_snapshot, updated_at = now()
  WHERE id = $21::uuid AND employee_id = $1 AND work_date = $2
  RETURNING id),
gone AS (DELETE FROM attendance_sessions WHERE attendance_day_id = $21::uuid),
)sql";

// The sub-statements touch different tables or, for the exceptions,
// disjoint codes, so their order does not matter.
constexpr std::string_view kWriteDayTail = R"sql(
sessions AS (
  INSERT INTO attendance_sessions (attendance_day_id, in_time, out_time, worked_minutes, session_seq)
  SELECT day.id, s.in_time, s.out_time, s.worked_minutes, s.session_seq
  FROM day, unnest($15::timestamptz[], $16::timestamptz[], $17::int[], $18::int[]) WITH ORDINALITY
         AS s(in_time, out_time, worked_minutes, session_seq, n)
  ORDER BY s.n),
raised AS (
  INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status)
  SELECT day.id, $1, $2, e.code, e.severity, 'open'
  FROM day, unnest($19::text[], $20::text[]) WITH ORDINALITY AS e(code, severity, n)
  ORDER BY e.n
  ON CONFLICT (attendance_day_id, exception_code)
  DO UPDATE SET severity = EXCLUDED.severity,
    status = CASE WHEN attendance_exceptions.status = 'auto_cleared' THEN 'open'
                  ELSE attendance_exceptions.status END)
UPDATE attendance_exceptions SET status = 'auto_cleared'
WHERE attendance_day_id = (SELECT id FROM day) AND status = 'open' AND NOT (exception_code = ANY ($19::text[])))sql";

// Both full texts share the tail, so a change to its parameters applies to insert and update
// alike.
const std::string kInsertDayText = std::string(kInsertDayHead) + std::string(kWriteDayTail);
const std::string kUpdateDayText = std::string(kUpdateDayHead) + std::string(kWriteDayTail);
// Defined after the texts they are built from, because namespace-scope objects in one file are
// initialized in order.
const db::Prepared kInsertDay{"rebuild_insert_day", kInsertDayText};
const db::Prepared kUpdateDay{"rebuild_update_day", kUpdateDayText};

std::string Text(std::string_view s) { return std::string(s); }

// Passes the statement's error through; otherwise returns the first column of the RETURNING row,
// the id.
Result<std::string> ReturnedID(const Result<pqxx::row>& row) {
  if (!row) return Fail(row.error());
  return std::string((*row)[0].c_str());
}

}  // namespace

// Positions follow kStoredDayColumns; first_in and last_out may be null, the rest are read with
// as<>.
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

Result<std::string> InsertLockedStub(db::Tx& tx, std::string_view employee_id, Date work_date,
                                     std::string_view period_id) {
  return ReturnedID(tx.ExecRow(kInsertStub, Text(employee_id), db::DateParam(work_date), Text(period_id)));
}

Status RaiseLockedChange(db::Tx& tx, std::string_view day_id, std::string_view employee_id, Date work_date) {
  if (auto r = tx.Exec(kLockedChange, Text(day_id), Text(employee_id), db::DateParam(work_date)); !r)
    return Fail(r.error());
  return {};
}

Status WriteDay(db::Tx& tx, const std::optional<std::string>& day_id, std::string_view employee_id, Date work_date,
                const DayFigures& f, const std::optional<models::ShiftTemplate>& shift, std::string_view inputs_seen) {
  const auto& o = f.out;
  // snap stays empty without a shift, which the statement stores as a null shift_snapshot.
  std::optional<std::string> snap;
  try {
    if (shift) snap = models::ToJson(*shift).dump();
  } catch (...) {
    // A failure while serialising the shift is returned as a Status instead of escaping into the
    // rebuild's transaction code.
    return Fail(db::CurrentError());
  }
  // The four vectors are parallel: index i of each holds session i, so unnest zips them back into
  // rows in this order.
  std::vector<std::string> in;
  std::vector<std::optional<std::string>> out;
  std::vector<int> worked, seq;
  for (const auto& s : o.Sessions) {
    in.push_back(db::TimeParam(s.InTime));
    out.push_back(db::TimeParam(s.OutTime));
    worked.push_back(s.WorkedMinutes);
    seq.push_back(s.SessionSeq);
  }
  // A code raised twice is written once, with its last severity (as two
  // upserts in turn would leave it).
  std::vector<std::string> codes, severities;
  for (const auto& ex : o.Exceptions) {
    auto it = std::find(codes.begin(), codes.end(), ex.ExceptionCode);
    if (it != codes.end()) {
      // A single INSERT with ON CONFLICT DO UPDATE may not change the same row twice, so
      // duplicates are folded here. Example: raised A/warning, B/critical, A/critical gives codes
      // [A, B] and severities [critical, critical].
      severities[static_cast<size_t>(it - codes.begin())] = ex.Severity;
      continue;
    }
    codes.push_back(ex.ExceptionCode);
    severities.push_back(ex.Severity);
  }
  // day_id also binds $21: empty makes the insert head write a new row, a value selects the update
  // head and names its row. An empty codes array auto-clears every open exception on the day.
  auto r =
      tx.Exec(day_id ? kUpdateDay : kInsertDay, Text(employee_id), db::DateParam(work_date), o.DayStatus, f.shift_id,
              f.absence_code_id, db::TimeParam(o.FirstIn), db::TimeParam(o.LastOut), o.WorkedMinutes,
              o.RoundedWorkedMinutes, o.BreakMinutes, o.LateMinutes, o.EarlyOutMinutes, o.IsAbsent, snap,
              db::ArrayParam(in), db::ArrayParam(out), db::ArrayParam(worked), db::ArrayParam(seq),
              db::ArrayParam(codes), db::ArrayParam(severities), day_id, db::TimeParam(o.RecheckAt), Text(inputs_seen));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kestrelon::attendance
