// EvaluateWeekTx: loads the week's facts, runs Compute and writes, keeps or
// withdraws the overtime flags, all in the caller's transaction.
#include <set>
#include <span>

#include "common/json.h"
#include "db/db.h"
#include "db/params.h"
#include "db/scan.h"
#include "overtime/evaluator.h"
#include "shift/window.h"

namespace kestrelon::overtime {

namespace {

// Re-evaluates one employee's week of overtime inside a transaction supplied by the caller.
// EvaluateWeekTx works out the week's dates and loads the subject, the rules, the pre-approval
// budget, the stored flags and the days with their sessions, then runs Compute. Each finding on an
// unlocked day is priced against the budget by decide, compared with its stored flag by
// UpsertChanges and collected as an upsert, while stored flags that no finding names are deleted
// or withdrawn. writeFlags sends it all through one statement, which keeps a decided flag's
// status, approved minutes and reason while its flagged minutes are unchanged.
constexpr db::Prepared kSelectSubject{"overtime_subject", R"sql(
SELECT e.employee_code, d.code, e.employment_type
FROM employees e JOIN departments d ON d.id = e.department_id
WHERE e.id = $1::uuid)sql"};

// The employee's pre-approvals and flags of the week (JSON arrays, on every
// row) beside each active rule, oldest first (ties between rules of equal rank
// and ValidFrom go to the oldest); one row without rules.
constexpr db::Prepared kSelectWeekInputs{"overtime_week_inputs", R"sql(
SELECT x.pre, x.flags, r.* FROM (SELECT
  (SELECT COALESCE(json_agg(json_build_array(work_date, category_code, pre_approved_minutes) ORDER BY created_at, id),
                   '[]')
   FROM overtime_pre_approvals
   WHERE employee_id = $1::uuid AND work_date BETWEEN $2::date AND $3::date) AS pre,
  (SELECT COALESCE(json_agg(json_build_array(id, work_date, category_code, status, rule_id, flagged_minutes,
                                             approved_minutes, decision_reason)
                            ORDER BY work_date, category_code), '[]')
   FROM overtime_flags
   WHERE employee_id = $1::uuid AND work_date BETWEEN $2::date AND $3::date) AS flags) x
LEFT JOIN (SELECT id, name, scope_type, COALESCE(scope_value, ''), rule_type, COALESCE(daily_threshold_mins, 0),
                  COALESCE(weekly_threshold_mins, 0), COALESCE(min_block_mins, 0),
                  COALESCE(export_category_code, ''), requires_approval, valid_from, is_active,
                  row_number() OVER (ORDER BY created_at, id) AS n
           FROM overtime_rules WHERE is_active) r ON true
ORDER BY r.n)sql"};

// Shift facts come from the day's stored snapshot, else from its template;
// a row for each of the day's sessions in in-time order (one without any).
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
                st.crosses_midnight, false),
       s.id, s.attendance_day_id, s.in_time, s.out_time, s.worked_minutes, s.session_seq
FROM attendance_days ad
LEFT JOIN shift_templates st ON st.id = ad.shift_template_id
LEFT JOIN roster_assignments ra
       ON ra.employee_id = ad.employee_id AND ra.work_date = ad.work_date AND ra.published_values IS NOT NULL
LEFT JOIN attendance_sessions s ON s.attendance_day_id = ad.id
WHERE ad.employee_id = $1::uuid AND ad.work_date BETWEEN $2::date AND $3::date
ORDER BY ad.work_date, s.in_time, s.session_seq)sql"};

// The week's flag changes in one statement: the upserts (their keys
// distinct), the undecided stale flags deleted, the decided ones withdrawn.
constexpr db::Prepared kWriteFlags{"overtime_write_flags", R"sql(
WITH upserted AS (
  INSERT INTO overtime_flags (employee_id, work_date, category_code, rule_id, flagged_minutes, approved_minutes,
                              status, decision_reason)
  SELECT $1::uuid, f.work_date, f.category_code, f.rule_id, f.flagged, f.approved, f.status, f.reason
  FROM unnest($2::date[], $3::text[], $4::uuid[], $5::int[], $6::int[], $7::text[], $8::text[]) WITH ORDINALITY
         AS f(work_date, category_code, rule_id, flagged, approved, status, reason, n)
  ORDER BY f.n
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
                           THEN overtime_flags.decision_reason ELSE EXCLUDED.decision_reason END),
deleted AS (DELETE FROM overtime_flags WHERE id = ANY ($9::uuid[]))
UPDATE overtime_flags
SET flagged_minutes = 0, approved_minutes = 0, status = 'rejected', decision_reason = $11
WHERE id = ANY ($10::uuid[]))sql"};

// The join needs the employee's department row, and the columns fill Subject in its declaration
// order: employee code, department code, employment type.
Result<Subject> loadSubject(db::Tx& tx, const std::string& employeeID) {
  return db::ScanOne(
      tx, kSelectSubject,
      [](const pqxx::row& r) {
        return Subject{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>()};
      },
      employeeID);
}

// A stored flag of the week, as the evaluation reads it before writing.
struct StoredFlag {
  std::string id;
  Date date;
  std::string category;
  std::string status;
  std::optional<std::string> rule_id;
  int flagged = 0;
  int approved = 0;
  std::optional<std::string> reason;
};

// The week's inputs besides its days: the active rules, the pre-approval
// budget and the stored flags.
struct WeekInputs {
  std::vector<models::OvertimeRule> rules;
  PreApprovalBudget budget;
  std::vector<StoredFlag> flags;
};

// rule_id and decision_reason may be null in the stored-flag JSON, and null maps to nullopt so
// that UpsertChanges compares them as absent.
std::optional<std::string> OptText(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// This throws instead of returning, so the catch in loadWeekInputs turns an unreadable date into
// its load error.
Date JsonDate(const Json& v) {
  auto d = ParseDate(v.get<std::string>());
  if (!d) throw std::runtime_error("unreadable date " + v.get<std::string>());
  return *d;
}

// Column order follows the rule select list, where COALESCE has already turned a missing scope
// value, threshold, block or export code into '' or 0.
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

Result<WeekInputs> loadWeekInputs(db::Tx& tx, const std::string& employeeID, Date from, Date to) {
  // The query always yields at least one row: LEFT JOIN ON true keeps the pre-approval and flags
  // row even with no active rules, with the rule columns then null. Rows come ordered by rule age,
  // so pickRule's first-wins ties go to the oldest rule.
  auto rows = tx.Exec(kSelectWeekInputs, employeeID, db::DateParam(from), db::DateParam(to));
  if (!rows) return Fail("load week: ", rows.error());
  if (rows->empty()) return Fail("load week: ", ErrNoRows());
  WeekInputs w;
  try {
    for (const auto& r : *rows) {
      // slice drops the two JSON columns and the trailing row_number column, leaving the rule
      // columns that scanRule reads from index 0.
      if (!r[2].is_null()) w.rules.push_back(scanRule(r.slice(2, r.size() - 1)));
    }
    const pqxx::row first = (*rows)[0];
    // The JSON columns repeat on every row, so only the first row is read. Two pre-approvals with
    // the same date and category share a key, and the later one in creation order replaces the
    // earlier.
    for (const auto& p : Json::parse(first[0].c_str())) {
      w.budget[budgetKey(JsonDate(p[0]), p[1].get<std::string>())] = p[2].get<int>();
    }
    for (const auto& f : Json::parse(first[1].c_str())) {
      w.flags.push_back(StoredFlag{f[0].get<std::string>(), JsonDate(f[1]), f[2].get<std::string>(),
                                   f[3].get<std::string>(), OptText(f[4]), f[5].get<int>(), f[6].get<int>(),
                                   OptText(f[7])});
    }
  } catch (...) {
    // Any parse or conversion error thrown above becomes the load error.
    return Fail("load week: ", db::CurrentError());
  }
  return w;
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
  // Without both shift times no schedule is set, which rules out pre/post-shift findings for the
  // day in Compute.
  if (!shift.StartTime.empty() && !shift.EndTime.empty()) {
    const auto span = shift::ShiftWindow(d.Date, shift, zone);
    d.ScheduledStart = span.Start;
    d.ScheduledEnd = span.End;
  }
  return d;
}

// The week's days, each with its sessions in in-time order.
Result<std::vector<DayFacts>> loadDays(db::Tx& tx, const std::string& employeeID, Date from, Date to,
                                       const Zone& zone) {
  auto rows = tx.Exec(kSelectDays, employeeID, db::DateParam(from), db::DateParam(to));
  if (!rows) return Fail(rows.error());
  std::vector<DayFacts> days;
  try {
    for (const auto& r : *rows) {
      const Date date = db::GetDate(r[0]);
      // The query returns one row per session, with the day's columns repeated and rows ordered by
      // date, so a new day starts where the date changes. A day without sessions comes as a single
      // row with null session columns.
      if (days.empty() || days.back().Date != date) days.push_back(scanDayFacts(r, zone));
      if (r[11].is_null()) continue;
      models::AttendanceSession s;
      s.ID = r[11].as<std::string>();
      s.AttendanceDayID = r[12].as<std::string>();
      s.InTime = db::GetTime(r[13]);
      s.OutTime = db::GetOptTime(r[14]);
      s.WorkedMinutes = r[15].as<int>();
      s.SessionSeq = r[16].as<int>();
      days.back().Sessions.push_back(std::move(s));
    }
  } catch (...) {
    return Fail(db::CurrentError());
  }
  return days;
}

struct FlagWrite {
  std::string status;
  int approved = 0;
  std::optional<std::string> reason;
};

// E.g. a 90-minute finding that needs approval, with 60 pre-approved minutes, gives flagged with
// 60 approved and the pre-approval reason. If all 90 are covered it gives auto_approved, and if
// none are covered it gives flagged with 0. A finding that needs no approval is auto-approved in
// full and spends no budget.
FlagWrite decide(const Finding& f, PreApprovalBudget& budget) {
  if (!f.RequiresApproval) return {std::string(kAutoApproved), f.Minutes, std::nullopt};
  const int covered = consumePreApproval(budget, FormatDate(f.Date), f.Category, f.Minutes);
  if (covered <= 0) return {std::string(kFlagged), 0, std::nullopt};
  return {std::string(covered == f.Minutes ? kAutoApproved : kFlagged), covered, std::string(kPreApprovedReason)};
}

// A flag upsert of the week: the finding and what it writes.
struct Upsert {
  // This points into the findings vector of EvaluateWeekTx, which must outlive the write.
  const Finding* finding;
  FlagWrite write;
};

// The upserts, deletions and withdrawals in one statement.
Status writeFlags(db::Tx& tx, const std::string& emp, std::span<const Upsert> upserts,
                  const std::vector<std::string>& deleted, const std::vector<std::string>& withdrawn) {
  // These are parallel arrays: index i of each holds the i-th upsert, and unnest WITH ORDINALITY
  // rejoins them in the same order.
  std::vector<std::string> dates, categories, rules, statuses;
  std::vector<std::optional<std::string>> reasons;
  std::vector<int> minutes, approved;
  for (const auto& [f, w] : upserts) {
    dates.push_back(FormatDate(f->Date));
    categories.push_back(f->Category);
    rules.push_back(f->Rule.ID);
    minutes.push_back(f->Minutes);
    approved.push_back(w.approved);
    statuses.push_back(w.status);
    reasons.push_back(w.reason);
  }
  // Parameters $1 to $11, in order: the employee, the seven upsert arrays, the ids to delete, the
  // ids to withdraw, and the withdrawal reason.
  auto r = tx.Exec(kWriteFlags, emp, db::ArrayParam(dates), db::ArrayParam(categories), db::ArrayParam(rules),
                   db::ArrayParam(minutes), db::ArrayParam(approved), db::ArrayParam(statuses), db::ArrayParam(reasons),
                   db::ArrayParam(deleted), db::ArrayParam(withdrawn), std::string(kWithdrawnReason));
  if (!r) return Fail("write overtime flag: ", r.error());
  return {};
}

// The row an upsert of the write would leave: a decided flag keeps its
// decision while its flagged minutes stay the same.
bool UpsertChanges(const StoredFlag& f, const Finding& found, const FlagWrite& w) {
  const std::optional<std::string> rule = found.Rule.ID;
  // A different rule or minute count always rewrites the row; when the minutes differ, the
  // statement also replaces a decided status.
  if (f.rule_id != rule || f.flagged != found.Minutes) return true;
  // With the same rule and minutes, the statement keeps the approved or rejected decision, so the
  // write would change nothing.
  if (f.status == kApproved || f.status == kRejected) return false;
  return f.status != w.status || f.approved != w.approved || f.reason != w.reason;
}

}  // namespace

Status EvaluateWeekTx(db::Tx& tx, std::string_view employeeID, Date workDate, int weekStartDay,
                      std::optional<Zone> zone, const Subject* subject) {
  const std::string emp(employeeID);
  const Zone loc = zone ? *zone : Zone::UTC();
  // from and to span seven days inclusive, e.g. a Wednesday workDate with weekStartDay 1 gives
  // Monday to Sunday.
  const Date from = WeekStart(workDate, weekStartDay);
  const Date to = from + std::chrono::days(6);

  Subject loaded;
  // loaded lives in this function's scope, so subject can point at it for the rest of the call.
  if (subject == nullptr) {
    auto s = loadSubject(tx, emp);
    if (!s) return Fail("overtime subject: ", s.error());
    loaded = std::move(*s);
    subject = &loaded;
  }
  auto inputs = loadWeekInputs(tx, emp, from, to);
  if (!inputs) return Fail(inputs.error());
  auto days = loadDays(tx, emp, from, to, loc);
  if (!days) return Fail(days.error());

  // Locked days still go into Compute, so their minutes count toward the week's totals, but none
  // of their flags is written, deleted or withdrawn.
  std::set<Date> locked;
  for (const auto& d : *days) {
    if (d.Locked) locked.insert(d.Date);
  }
  const auto findings = Compute(std::move(*days), inputs->rules, *subject);

  std::map<std::string, const StoredFlag*, std::less<>> stored;
  // Stored flags are indexed by the same date/category key as findings, so each finding can be
  // paired with its row.
  for (const auto& f : inputs->flags) stored[budgetKey(f.date, f.category)] = &f;

  // The upserts in finding order. With distinct keys, one that would leave
  // its row as it is, is left out.
  std::set<std::string, std::less<>> seen;
  bool distinct = true;
  for (const auto& f : findings) {
    // seen also serves the removal pass below, and distinct turns false if Compute names one date
    // and category twice.
    if (!seen.insert(budgetKey(f.Date, f.Category)).second) distinct = false;
  }
  std::vector<Upsert> upserts;
  for (const auto& f : findings) {
    if (locked.contains(f.Date)) continue;
    // decide runs before the unchanged check, so the budget is spent in finding order whether or
    // not a row is rewritten. Skipping is done only with distinct keys, because with repeated keys
    // an earlier write would change the row first.
    FlagWrite w = decide(f, inputs->budget);
    auto it = stored.find(budgetKey(f.Date, f.Category));
    if (distinct && it != stored.end() && !UpsertChanges(*it->second, f, w)) continue;
    upserts.push_back({&f, std::move(w)});
  }
  // Flags the findings no longer name, outside locked days: undecided ones
  // deleted, decided ones withdrawn.
  std::vector<std::string> deleted, withdrawn;
  // Undecided flags (flagged, auto_approved) are deleted, while approved and rejected ones stay as
  // withdrawn rows, zeroed and rejected with kWithdrawnReason.
  for (const auto& f : inputs->flags) {
    if (locked.contains(f.date) || seen.contains(budgetKey(f.date, f.category))) continue;
    (f.status == kFlagged || f.status == kAutoApproved ? deleted : withdrawn).push_back(f.id);
  }
  // When there is nothing to change, the transaction is left untouched.
  if (upserts.empty() && deleted.empty() && withdrawn.empty()) return {};

  // A key found twice is written in turn, one upsert after the other, as
  // one statement cannot change a row twice; the withdrawals go with the last.
  std::span<const Upsert> rest(upserts);
  // With distinct keys the loop does nothing and one statement writes everything; otherwise each
  // upsert but the last is sent on its own.
  for (; !distinct && rest.size() > 1; rest = rest.subspan(1)) {
    if (auto ok = writeFlags(tx, emp, rest.first(1), {}, {}); !ok) return ok;
  }
  return writeFlags(tx, emp, rest, deleted, withdrawn);
}

}  // namespace kestrelon::overtime
