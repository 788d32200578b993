// EvaluateWeekTx: loads the week's facts, runs Compute and writes, keeps or
// withdraws the overtime flags, all in the caller's transaction.
#include <set>
#include <unordered_map>

#include "db/db.h"
#include "db/scan.h"
#include "overtime/evaluator.h"
#include "shift/window.h"

namespace kestrelon::overtime {

namespace {

constexpr db::Prepared kSelectSubject{"overtime_subject", R"sql(
SELECT e.employee_code, d.code, e.employment_type
FROM employees e JOIN departments d ON d.id = e.department_id
WHERE e.id = $1::uuid)sql"};

// Ties between rules of equal rank and ValidFrom go to the oldest rule.
constexpr db::Prepared kSelectRules{"overtime_active_rules", R"sql(
SELECT id, name, scope_type, COALESCE(scope_value, ''), rule_type,
       COALESCE(daily_threshold_mins, 0), COALESCE(weekly_threshold_mins, 0), COALESCE(min_block_mins, 0),
       COALESCE(export_category_code, ''), requires_approval, valid_from, is_active
FROM overtime_rules
WHERE is_active
ORDER BY created_at, id)sql"};

constexpr db::Prepared kSelectPreApprovals{"overtime_week_preapprovals", R"sql(
SELECT work_date, category_code, pre_approved_minutes
FROM overtime_pre_approvals
WHERE employee_id = $1::uuid AND work_date BETWEEN $2::date AND $3::date
ORDER BY created_at, id)sql"};

// Shift facts come from the day's stored snapshot, else from its template.
constexpr db::Prepared kSelectDays{"overtime_week_days", R"sql(
SELECT ad.work_date,
       ad.worked_minutes,
       COALESCE(CASE WHEN jsonb_typeof(ad.shift_snapshot -> 'expected_work_mins') = 'number'
                     THEN (ad.shift_snapshot ->> 'expected_work_mins')::numeric::int END,
                st.expected_work_mins, 0),
       COALESCE(CASE WHEN jsonb_typeof(ra.published_values -> 'is_day_off') = 'boolean'
                     THEN (ra.published_values ->> 'is_day_off')::boolean END, false),
       EXISTS (SELECT 1 FROM holidays h WHERE h.date = ad.work_date AND h.is_observed),
       ad.locked,
       ad.first_in,
       ad.last_out,
       COALESCE(ad.shift_snapshot ->> 'start_time', st.start_time::text, ''),
       COALESCE(ad.shift_snapshot ->> 'end_time', st.end_time::text, ''),
       COALESCE(CASE WHEN jsonb_typeof(ad.shift_snapshot -> 'crosses_midnight') = 'boolean'
                     THEN (ad.shift_snapshot ->> 'crosses_midnight')::boolean END,
                st.crosses_midnight, false)
FROM attendance_days ad
LEFT JOIN shift_templates st ON st.id = ad.shift_template_id
LEFT JOIN roster_assignments ra
       ON ra.employee_id = ad.employee_id AND ra.work_date = ad.work_date AND ra.published_values IS NOT NULL
WHERE ad.employee_id = $1::uuid AND ad.work_date BETWEEN $2::date AND $3::date
ORDER BY ad.work_date)sql"};

constexpr db::Prepared kSelectSessions{"overtime_week_sessions", R"sql(
SELECT ad.work_date, s.id, s.attendance_day_id, s.in_time, s.out_time, s.worked_minutes, s.session_seq
FROM attendance_sessions s JOIN attendance_days ad ON ad.id = s.attendance_day_id
WHERE ad.employee_id = $1::uuid AND ad.work_date BETWEEN $2::date AND $3::date
ORDER BY s.in_time, s.session_seq)sql"};

// A decided flag keeps its decision while its flagged minutes stay the same.
constexpr db::Prepared kUpsertFlag{"overtime_upsert_flag", R"sql(
INSERT INTO overtime_flags (employee_id, work_date, category_code, rule_id, flagged_minutes, approved_minutes,
                            status, decision_reason)
VALUES ($1::uuid, $2::date, $3, $4::uuid, $5::int, $6::int, $7, $8)
ON CONFLICT (employee_id, work_date, category_code) DO UPDATE SET
  rule_id = EXCLUDED.rule_id,
  flagged_minutes = EXCLUDED.flagged_minutes,
  status = CASE WHEN overtime_flags.status IN ('approved', 'rejected')
                 AND overtime_flags.flagged_minutes = EXCLUDED.flagged_minutes
                THEN overtime_flags.status ELSE EXCLUDED.status END,
  approved_minutes = CASE WHEN overtime_flags.status IN ('approved', 'rejected')
                           AND overtime_flags.flagged_minutes = EXCLUDED.flagged_minutes
                          THEN overtime_flags.approved_minutes ELSE EXCLUDED.approved_minutes END,
  decision_reason = CASE WHEN overtime_flags.status IN ('approved', 'rejected')
                          AND overtime_flags.flagged_minutes = EXCLUDED.flagged_minutes
                         THEN overtime_flags.decision_reason ELSE EXCLUDED.decision_reason END)sql"};

constexpr db::Prepared kSelectWeekFlags{"overtime_week_flags", R"sql(
SELECT id, work_date, category_code, status
FROM overtime_flags
WHERE employee_id = $1::uuid AND work_date BETWEEN $2::date AND $3::date
ORDER BY work_date, category_code)sql"};

constexpr db::Prepared kDeleteFlag{"overtime_delete_flag", "DELETE FROM overtime_flags WHERE id = $1::uuid"};

constexpr db::Prepared kRejectFlag{"overtime_withdraw_flag", R"sql(
UPDATE overtime_flags
SET flagged_minutes = 0, approved_minutes = 0, status = 'rejected', decision_reason = $2
WHERE id = $1::uuid)sql"};

Result<Subject> loadSubject(db::Tx& tx, const std::string& employeeID) {
  return db::ScanOne(
      tx, kSelectSubject,
      [](const pqxx::row& r) {
        return Subject{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>()};
      },
      employeeID);
}

Result<PreApprovalBudget> loadBudget(db::Tx& tx, const std::string& employeeID, Date from, Date to) {
  auto rows = tx.Exec(kSelectPreApprovals, employeeID, db::DateParam(from), db::DateParam(to));
  if (!rows) return Fail("load pre-approvals: ", rows.error());
  auto entries = db::ScanRows(*rows, [](const pqxx::row& r) {
    return std::make_pair(budgetKey(db::GetDate(r[0]), r[1].as<std::string>()), r[2].as<int>());
  });
  if (!entries) return Fail(entries.error());
  PreApprovalBudget budget;
  for (auto& [key, minutes] : *entries) budget[key] = minutes;
  return budget;
}

DayFacts scanDayFacts(const pqxx::row& r, const Zone& zone) {
  DayFacts d;
  d.Date = db::GetDate(r[0]);
  d.Worked = r[1].as<int>();
  d.Expected = r[2].as<int>();
  d.DayOff = r[3].as<bool>();
  d.Holiday = r[4].as<bool>();
  d.Locked = r[5].as<bool>();
  d.FirstIn = db::GetOptTime(r[6]);
  d.LastOut = db::GetOptTime(r[7]);
  models::ShiftTemplate shift;
  shift.StartTime = r[8].as<std::string>();
  shift.EndTime = r[9].as<std::string>();
  shift.CrossesMidnight = r[10].as<bool>();
  if (!shift.StartTime.empty() && !shift.EndTime.empty()) {
    const auto span = shift::ShiftWindow(d.Date, shift, zone);
    d.ScheduledStart = span.Start;
    d.ScheduledEnd = span.End;
  }
  return d;
}

Result<std::vector<DayFacts>> loadDays(db::Tx& tx, const std::string& employeeID, Date from, Date to,
                                       const Zone& zone) {
  return db::ScanAll(
      tx, kSelectDays, [&](const pqxx::row& r) { return scanDayFacts(r, zone); }, employeeID, db::DateParam(from),
      db::DateParam(to));
}

// A stored session with the date of its day.
struct DatedSession {
  Date date;
  models::AttendanceSession session;
};

Status attachSessions(db::Tx& tx, const std::string& employeeID, Date from, Date to, std::vector<DayFacts>& days) {
  auto sessions = db::ScanAll(
      tx, kSelectSessions,
      [](const pqxx::row& r) {
        DatedSession s{db::GetDate(r[0]), {}};
        s.session.ID = r[1].as<std::string>();
        s.session.AttendanceDayID = r[2].as<std::string>();
        s.session.InTime = db::GetTime(r[3]);
        s.session.OutTime = db::GetOptTime(r[4]);
        s.session.WorkedMinutes = r[5].as<int>();
        s.session.SessionSeq = r[6].as<int>();
        return s;
      },
      employeeID, db::DateParam(from), db::DateParam(to));
  if (!sessions) return Fail(sessions.error());
  std::unordered_map<int64_t, DayFacts*> byDate;
  for (auto& d : days) byDate[d.Date.time_since_epoch().count()] = &d;
  for (auto& s : *sessions) {
    auto it = byDate.find(s.date.time_since_epoch().count());
    if (it != byDate.end()) it->second->Sessions.push_back(std::move(s.session));
  }
  return {};
}

struct FlagWrite {
  std::string status;
  int approved = 0;
  std::optional<std::string> reason;
};

FlagWrite decide(const Finding& f, PreApprovalBudget& budget) {
  if (!f.RequiresApproval) return {std::string(kAutoApproved), f.Minutes, std::nullopt};
  const int covered = consumePreApproval(budget, FormatDate(f.Date), f.Category, f.Minutes);
  if (covered <= 0) return {std::string(kFlagged), 0, std::nullopt};
  return {std::string(covered == f.Minutes ? kAutoApproved : kFlagged), covered, std::string(kPreApprovedReason)};
}

Status withdrawStale(db::Tx& tx, const std::string& employeeID, Date from, Date to,
                     const std::set<std::string, std::less<>>& seen, const std::set<Date>& locked) {
  auto rows = tx.Exec(kSelectWeekFlags, employeeID, db::DateParam(from), db::DateParam(to));
  if (!rows) return Fail(rows.error());
  struct Stale {
    std::string id;
    bool undecided;
  };
  struct Flag {
    std::string id;
    Date date;
    std::string category;
    std::string status;
  };
  auto flags = db::ScanRows(*rows, [](const pqxx::row& r) {
    return Flag{r[0].as<std::string>(), db::GetDate(r[1]), r[2].as<std::string>(), r[3].as<std::string>()};
  });
  if (!flags) return Fail(flags.error());
  std::vector<Stale> stale;
  for (const auto& f : *flags) {
    if (locked.contains(f.date) || seen.contains(budgetKey(f.date, f.category))) continue;
    stale.push_back({f.id, f.status == kFlagged || f.status == kAutoApproved});
  }
  for (const auto& s : stale) {
    auto r = s.undecided ? tx.Exec(kDeleteFlag, s.id) : tx.Exec(kRejectFlag, s.id, std::string(kWithdrawnReason));
    if (!r) return Fail(r.error());
  }
  return {};
}

models::OvertimeRule scanRule(const pqxx::row& r) {
  models::OvertimeRule rule;
  rule.ID = r[0].as<std::string>();
  rule.Name = r[1].as<std::string>();
  rule.ScopeType = r[2].as<std::string>();
  rule.ScopeValue = r[3].as<std::string>();
  rule.RuleType = r[4].as<std::string>();
  rule.DailyThresholdMins = r[5].as<int>();
  rule.WeeklyThresholdMins = r[6].as<int>();
  rule.MinBlockMins = r[7].as<int>();
  rule.ExportCategoryCode = r[8].as<std::string>();
  rule.RequiresApproval = r[9].as<bool>();
  rule.ValidFrom = db::GetDate(r[10]);
  rule.IsActive = r[11].as<bool>();
  return rule;
}

}  // namespace

Result<std::vector<models::OvertimeRule>> loadRules(db::Tx& tx) { return db::ScanAll(tx, kSelectRules, scanRule); }

Status EvaluateWeekTx(db::Tx& tx, std::string_view employeeID, Date workDate, int weekStartDay,
                      std::optional<Zone> zone) {
  const std::string emp(employeeID);
  const Zone loc = zone ? *zone : Zone::UTC();
  const Date from = WeekStart(workDate, weekStartDay);
  const Date to = from + std::chrono::days(6);

  auto subject = loadSubject(tx, emp);
  if (!subject) return Fail("overtime subject: ", subject.error());
  auto rules = loadRules(tx);
  if (!rules) return Fail(rules.error());
  auto budget = loadBudget(tx, emp, from, to);
  if (!budget) return Fail(budget.error());
  auto days = loadDays(tx, emp, from, to, loc);
  if (!days) return Fail(days.error());
  if (auto st = attachSessions(tx, emp, from, to, *days); !st) return st;

  std::set<Date> locked;
  for (const auto& d : *days) {
    if (d.Locked) locked.insert(d.Date);
  }
  const auto findings = Compute(std::move(*days), *rules, *subject);

  std::set<std::string, std::less<>> seen;
  for (const auto& f : findings) {
    seen.insert(budgetKey(f.Date, f.Category));
    if (locked.contains(f.Date)) continue;
    const FlagWrite w = decide(f, *budget);
    auto r = tx.Exec(kUpsertFlag, emp, db::DateParam(f.Date), f.Category, f.Rule.ID, f.Minutes, w.approved, w.status,
                     w.reason);
    if (!r) return Fail("write overtime flag: ", r.error());
  }
  return withdrawStale(tx, emp, from, to, seen, locked);
}

}  // namespace kestrelon::overtime
