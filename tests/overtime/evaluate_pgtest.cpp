// EvaluateWeekTx against the real schema: flags written from the stored days,
// decisions kept or reset, pre-approvals spent once, stale flags withdrawn,
// locked dates left alone. Each test runs in one transaction that is rolled
// back at its end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "overtime/evaluator.h"
#include "support/pg.h"

namespace kestrelon::overtime {
namespace {

using namespace std::chrono;
using Lines = std::vector<std::string>;

const Date kMonday = sys_days(year{2024} / March / 4);
// A negative i gives days before Monday.
Date D(int i) { return kMonday + days(i); }

using Sessions = std::vector<std::pair<std::string, std::string>>;  // RFC 3339 in/out

// Options for one attendance_days row. withShift links the DAY template, and snapshot is stored as
// the row's shift_snapshot JSON.
struct DayOpts {
  bool locked = false;
  bool withShift = false;
  std::optional<std::string> snapshot;  // JSON text
  Sessions sessions;

  static DayOpts Locked() {
    DayOpts o;
    o.locked = true;
    return o;
  }
  static DayOpts Shift(Sessions s, std::optional<std::string> snapshot = std::nullopt) {
    DayOpts o;
    o.withShift = true;
    o.sessions = std::move(s);
    o.snapshot = std::move(snapshot);
    return o;
  }
  static DayOpts NoShift(Sessions s) {
    DayOpts o;
    o.sessions = std::move(s);
    return o;
  }
};

class EvaluateWeekTest : public ::testing::Test {
 protected:
  // One database serves the whole suite. Each test gets its own pool and transaction.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("overtime_evaluate")); }
  static void TearDownTestSuite() { delete url_; }

  // Seeds an admin user, department OPS, employee E100 (full_time, in OPS) and the 08:00–16:00 DAY
  // template with 480 expected minutes. The department id must exist before the employee row can
  // refer to it.
  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    tx_.emplace(std::move(*tx));
    user_ =
        One("INSERT INTO users (username, password_hash, full_name, role) VALUES ('sue', 'x', 'Sue', 'admin') "
            "RETURNING id::text");
    const auto dept = One("INSERT INTO departments (code, name) VALUES ('OPS', 'Operations') RETURNING id::text");
    emp_ =
        One("INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
            "status) VALUES ('E100', 'Ann', 'Lee', $1, 'full_time', '2020-01-01', 'active') RETURNING id::text",
            dept);
    shift_ =
        One("INSERT INTO shift_templates (code, name, start_time, end_time, expected_work_mins) "
            "VALUES ('DAY', 'Day', '08:00', '16:00', 480) RETURNING id::text");
  }
  void TearDown() override {
    // The transaction is released before its pool is closed.
    tx_.reset();
    pool_->Close();
  }

  template <class... Args>
  std::string One(std::string_view sql, Args&&... args) {
    auto r = tx_->Exec(sql, std::forward<Args>(args)...);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r || r->empty() || (*r)[0].empty() || (*r)[0][0].is_null()) return "";
    return (*r)[0][0].template as<std::string>();
  }
  template <class... Args>
  void Exec(std::string_view sql, Args&&... args) {
    auto r = tx_->Exec(sql, std::forward<Args>(args)...);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  std::string AddDay(Date d, int worked, DayOpts o = DayOpts()) {
    // first_in is the first session's start and last_out is the last session's end. Without
    // sessions both are NULL.
    const auto id =
        One("INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, worked_minutes, "
            "locked, shift_snapshot, first_in, last_out) VALUES ($1, $2, 'present', $3, $4, $5, $6::jsonb, $7, $8) "
            "RETURNING id::text",
            emp_, db::DateParam(d), o.withShift ? std::optional(shift_) : std::nullopt, worked, o.locked, o.snapshot,
            o.sessions.empty() ? std::nullopt : std::optional(o.sessions.front().first),
            o.sessions.empty() ? std::nullopt : std::optional(o.sessions.back().second));
    int seq = 0;
    // Sessions are numbered from 1 and stored with 0 worked minutes. The day's worked_minutes is
    // the figure the tests vary.
    for (const auto& [in, out] : o.sessions) {
      Exec(
          "INSERT INTO attendance_sessions (attendance_day_id, in_time, out_time, worked_minutes, session_seq) "
          "VALUES ($1, $2, $3, 0, $4)",
          id, in, out, ++seq);
    }
    return id;
  }

  std::string AddRule(std::string name, std::string type, int daily, int weekly, int block, bool approval,
                      std::string scope = "global", std::optional<std::string> value = std::nullopt,
                      Date from = kMonday - days(30)) {
    // The export category is always 'OT', and scope_value is NULL unless given.
    return One(
        "INSERT INTO overtime_rules (name, scope_type, scope_value, rule_type, daily_threshold_mins, "
        "weekly_threshold_mins, min_block_mins, export_category_code, requires_approval, valid_from) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, 'OT', $8, $9) RETURNING id::text",
        name, scope, value, type, daily, weekly, block, approval, db::DateParam(from));
  }

  void PreApprove(Date d, const std::string& category, int minutes) {
    Exec(
        "INSERT INTO overtime_pre_approvals (employee_id, work_date, category_code, pre_approved_minutes, "
        "created_by) VALUES ($1, $2, $3, $4, $5)",
        emp_, db::DateParam(d), category, minutes, user_);
  }

  void SetWorked(Date d, int worked) {
    // This ignores the locked column, so it can change a locked day, as the locked-dates test
    // does.
    Exec("UPDATE attendance_days SET worked_minutes = $3 WHERE employee_id = $1 AND work_date = $2", emp_,
         db::DateParam(d), worked);
  }

  void Decide(Date d, const std::string& category, const std::string& status, int approved) {
    // This sets the status and approved minutes directly, as a decision would, together with a
    // reason and an author.
    Exec(
        "UPDATE overtime_flags SET status = $4, approved_minutes = $5, decision_reason = 'checked', "
        "decided_by = $6, decided_at = now() WHERE employee_id = $1 AND work_date = $2 AND category_code = $3",
        emp_, db::DateParam(d), category, status, approved, user_);
  }

  // weekStart 1 means weeks run from Monday. Without a zone, the stored times are used as they
  // are.
  Status Evaluate(Date d, int weekStart = 1, std::optional<Zone> zone = std::nullopt) {
    return EvaluateWeekTx(*tx_, emp_, d, weekStart, zone);
  }
  void EvaluateOK(Date d, int weekStart = 1, std::optional<Zone> zone = std::nullopt) {
    auto st = Evaluate(d, weekStart, zone);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // "day CATEGORY flagged/approved status [reason] [decided]", day 0 = Monday.
  Lines Flags() {
    // The date difference gives the day offset. Categories sort alphabetically, so POST_SHIFT
    // lists before PRE_SHIFT.
    auto r = tx_->Exec(
        "SELECT work_date - $2::date, category_code, flagged_minutes, approved_minutes, status, decision_reason, "
        "decided_by IS NOT NULL FROM overtime_flags WHERE employee_id = $1 ORDER BY work_date, category_code",
        emp_, db::DateParam(kMonday));
    EXPECT_TRUE(r.has_value());
    Lines out;
    if (!r) return out;
    for (const auto& row : *r) {
      std::string s = row[0].as<std::string>() + " " + row[1].as<std::string>() + " " + row[2].as<std::string>() + "/" +
                      row[3].as<std::string>() + " " + row[4].as<std::string>();
      if (!row[5].is_null()) s += " [" + row[5].as<std::string>() + "]";
      if (row[6].as<bool>()) s += " decided";
      out.push_back(s);
    }
    return out;
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::optional<db::Tx> tx_;
  std::string user_, emp_, shift_;
};

std::string* EvaluateWeekTest::url_ = nullptr;

// The rule requires approval, so 540−480 = 60 is left flagged with 0 approved.
TEST_F(EvaluateWeekTest, DecisionSurvivesOnlyWhileTheMinutesStayEqual) {
  AddRule("daily", "daily", 480, 0, 1, true);
  AddDay(D(0), 540);
  AddDay(D(1), 540);
  EvaluateOK(D(0));
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 60/0 flagged", "1 DAILY 60/0 flagged"}));

  Decide(D(0), "DAILY", "approved", 60);
  Decide(D(1), "DAILY", "rejected", 0);
  // D(3) is in the same week, and unchanged minutes keep both decisions.
  EvaluateOK(D(3));
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 60/60 approved [checked] decided", "1 DAILY 60/0 rejected [checked] decided"}));

  SetWorked(D(0), 555);
  // 555−480 = 75. The changed minutes return Monday to flagged with 0 approved and clear its
  // reason. Tuesday, unchanged, keeps its rejection.
  EvaluateOK(D(0));
  // The decision is reset; its author and time are never touched here.
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 75/0 flagged decided", "1 DAILY 60/0 rejected [checked] decided"}));
}

TEST_F(EvaluateWeekTest, RulesWithoutApprovalAreAutoApprovedAndFollowTheMinutes) {
  // Without approval the approved minutes always equal the flagged minutes, and the flag records
  // the rule's id.
  const auto rule = AddRule("daily", "daily", 480, 0, 1, false);
  AddDay(D(2), 500);
  EvaluateOK(D(2));
  EXPECT_EQ(Flags(), Lines{"2 DAILY 20/20 auto_approved"});
  EXPECT_EQ(One("SELECT rule_id::text FROM overtime_flags"), rule);
  SetWorked(D(2), 530);
  EvaluateOK(D(2));
  EXPECT_EQ(Flags(), Lines{"2 DAILY 50/50 auto_approved"});
}

TEST_F(EvaluateWeekTest, PreApprovalsAreSpentOncePerEvaluation) {
  // "both" gives two findings a day: DAILY 45 and WEEKLY 80 on Monday,
  // DAILY 45 and WEEKLY 480 on Tuesday.
  AddRule("both", "both", 480, 400, 1, true);
  AddDay(D(0), 525);
  PreApprove(D(0), "ANY", 30);
  AddDay(D(1), 525);
  PreApprove(D(1), "DAILY", 45);
  PreApprove(D(1), "ANY", 100);
  const std::string reason = " [Pre-approved allowance applied; excess requires review]";
  // On Monday, ANY 30 covers part of the DAILY 45, leaving nothing for the WEEKLY 80. On Tuesday,
  // DAILY 45 fully covers that finding, which makes it auto_approved even though the rule needs
  // approval. ANY 100 goes to the WEEKLY 480, which is (960−400)−80.
  const Lines want = {
      "0 DAILY 45/30 flagged" + reason,
      "0 WEEKLY 80/0 flagged",
      "1 DAILY 45/45 auto_approved" + reason,
      "1 WEEKLY 480/100 flagged" + reason,
  };
  EvaluateOK(D(0));
  EXPECT_EQ(Flags(), want);
  // The budget is read afresh by every evaluation, never used up across them.
  EvaluateOK(D(1));
  EXPECT_EQ(Flags(), want);
}

TEST_F(EvaluateWeekTest, StaleFlagsAreDeletedOrRejected) {
  AddRule("daily", "daily", 480, 0, 1, true);
  AddDay(D(0), 540);
  AddDay(D(1), 540);
  AddDay(D(2), 540);
  AddDay(D(3), 540, DayOpts::Locked());
  // D(0) evaluates the week from Monday to Sunday.
  EvaluateOK(D(0));
  // The locked day gets no flag of its own.
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 60/0 flagged", "1 DAILY 60/0 flagged", "2 DAILY 60/0 flagged"}));
  // Flags of a locked day and of another week are outside the withdrawal.
  Exec(
      "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, status) "
      "VALUES ($1, $2, 'WEEKLY', 30, 30, 'auto_approved'), ($1, $3, 'DAILY', 10, 0, 'flagged')",
      emp_, db::DateParam(D(3)), db::DateParam(D(7)));
  Decide(D(1), "DAILY", "approved", 60);
  Decide(D(2), "DAILY", "rejected", 0);

  // Day 0 has no finding any more and was undecided, so its flag is deleted. Days 1 and 2 were
  // decided, so they are rejected with 0 minutes and keep their author.
  SetWorked(D(0), 480);
  SetWorked(D(1), 480);
  SetWorked(D(2), 470);
  EvaluateOK(D(6));
  EXPECT_EQ(Flags(), (Lines{
                         "1 DAILY 0/0 rejected [no longer applicable after recalculation] decided",
                         "2 DAILY 0/0 rejected [no longer applicable after recalculation] decided",
                         "3 WEEKLY 30/30 auto_approved",
                         "7 DAILY 10/0 flagged",
                     }));
}

TEST_F(EvaluateWeekTest, LockedDatesAreFrozen) {
  AddRule("daily", "daily", 480, 0, 1, false);
  AddDay(D(0), 540);
  AddDay(D(1), 540);
  EvaluateOK(D(0));
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 60/60 auto_approved", "1 DAILY 60/60 auto_approved"}));
  // Day 1 is locked together with a new figure. Re-evaluating must leave its 60 untouched.
  Exec("UPDATE attendance_days SET locked = true, worked_minutes = 600 WHERE work_date = $1", db::DateParam(D(1)));
  SetWorked(D(0), 600);
  EvaluateOK(D(0));
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 120/120 auto_approved", "1 DAILY 60/60 auto_approved"}));
  // While the day stays locked, even a change that would remove the finding is ignored.
  Exec("UPDATE attendance_days SET worked_minutes = 400 WHERE work_date = $1", db::DateParam(D(1)));
  EvaluateOK(D(0));
  EXPECT_EQ(Flags(), (Lines{"0 DAILY 120/120 auto_approved", "1 DAILY 60/60 auto_approved"}));
}

TEST_F(EvaluateWeekTest, WeekBoundsFollowTheWeekStartDay) {
  AddRule("daily", "daily", 480, 0, 1, false);
  // There are nine days, so days outside the evaluated week would show up as extra flags.
  for (int i = -1; i <= 7; ++i) AddDay(D(i), 500);  // Sunday before to Monday after
  EvaluateOK(D(6), 1);                              // Sunday, weeks from Monday
  EXPECT_EQ(Flags().size(), 7u);
  EXPECT_EQ(Flags().front(), "0 DAILY 20/20 auto_approved");
  EXPECT_EQ(Flags().back(), "6 DAILY 20/20 auto_approved");
  Exec("DELETE FROM overtime_flags");
  // With Sunday as the start, D(6)'s week runs to D(12), and only D(6) and D(7) exist in it.
  EvaluateOK(D(6), 0);  // weeks from Sunday: D(6) to D(12)
  EXPECT_EQ(Flags(), (Lines{"6 DAILY 20/20 auto_approved", "7 DAILY 20/20 auto_approved"}));
}

TEST_F(EvaluateWeekTest, DayFactsFromRosterHolidaysAndShifts) {
  AddRule("premium", "premium_day", 0, 0, 60, false);
  AddRule("prepost", "pre_post_shift", 0, 0, 30, false);
  // With threshold 0, the daily rule uses the day's expected minutes. Friday has none, so it gives
  // no DAILY flag.
  AddRule("daily", "daily", 0, 0, 1, false);  // threshold from the expected minutes
  // Monday: published day off. Tuesday: observed holiday. Draft day off on
  // Wednesday does not count.
  Exec("INSERT INTO roster_assignments (employee_id, work_date, is_day_off, published_at) VALUES ($1, $2, true, now())",
       emp_, db::DateParam(D(0)));
  // This assignment has no published_at, so it is a draft.
  Exec("INSERT INTO roster_assignments (employee_id, work_date, is_day_off) VALUES ($1, $2, true)", emp_,
       db::DateParam(D(2)));
  Exec("INSERT INTO holidays (date, name, is_observed) VALUES ($1, 'Heroes', true)", db::DateParam(D(1)));
  AddDay(D(0), 300);
  AddDay(D(1), 300);
  // Wednesday: the template (08:00-16:00, 480) in the site zone (UTC-5).
  AddDay(D(2), 570, DayOpts::Shift({{"2024-03-06T12:00:00Z", "2024-03-06T21:30:00Z"}}));
  // Thursday: the snapshot (09:00-17:00, 420) wins over the template.
  AddDay(D(3), 570,
         DayOpts::Shift({{"2024-03-07T13:00:00Z", "2024-03-07T22:30:00Z"}},
                        R"({"start_time": "09:00", "end_time": "17:00", "crosses_midnight": false,
                            "expected_work_mins": 420})"));
  // Friday: no shift, no schedule: no pre/post, no expected minutes.
  AddDay(D(4), 570, DayOpts::NoShift({{"2024-03-08T12:00:00Z", "2024-03-08T21:30:00Z"}}));
  // The zone is loaded from the tz database and turns the stored UTC session times into local
  // clock times.
  auto zone = Zone::Load("America/Jamaica");
  ASSERT_TRUE(zone.has_value());
  EvaluateOK(D(2), 1, *zone);
  EXPECT_EQ(Flags(), (Lines{
                         "0 DAY_OFF 300/300 auto_approved",
                         "1 HOLIDAY 300/300 auto_approved",
                         "2 POST_SHIFT 30/30 auto_approved",
                         "2 PRE_SHIFT 60/60 auto_approved",
                         "3 DAILY 60/60 auto_approved",
                         "3 POST_SHIFT 30/30 auto_approved",
                         "3 PRE_SHIFT 60/60 auto_approved",
                     }));
}

TEST_F(EvaluateWeekTest, FailuresNameTheirStep) {
  // No employee has this id, so the failure comes while the subject is being loaded.
  auto st = EvaluateWeekTx(*tx_, "00000000-0000-4000-8000-000000000000", D(0), 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("overtime subject: ")) << st.error().text();
}

}  // namespace
}  // namespace kestrelon::overtime
