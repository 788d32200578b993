// Overtime administration and the real worker together: what the routes
// change reaches the flags through the recalculation queue and the day
// rebuild (pre-approvals spent, decisions kept only while the minutes hold,
// rule changes at the next rebuild), and decisions wait for a rebuild that
// holds the flag row.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attendance/worker/worker.h"
#include "recalc/recalc.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::overtime {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::MustExec;

// Monday and Tuesday of the same week. The fixture starts weeks on Monday, so a rebuild of either
// day evaluates both.
constexpr char kMonday[] = "2026-05-04";
constexpr char kTuesday[] = "2026-05-05";
// The decision reason a rebuild writes whenever a pre-approval has been applied, whether it covers
// all of the flagged minutes or only part of them.
constexpr char kPreApproved[] = "Pre-approved allowance applied; excess requires review";

// Site zone America/Jamaica: UTC-5 all year, so 08:00 local is 13:00Z. The
// shift runs 08:00-16:00 (480 expected minutes); weeks start on Monday.
class OvertimeLoopTest : public ::testing::Test {
 protected:
  // Only the database URL lives across the suite. Each test opens its own pool and server on it.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("overtime_loop")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // Truncating with CASCADE gives every test the same starting state: one department OPS, one
    // employee E1, a DAY shift and published rosters for both days.
    MustExec(*pool_,
             "TRUNCATE audit_events, overtime_flags, overtime_pre_approvals, overtime_rules, attendance_sessions, "
             "attendance_exceptions, attendance_adjustments, attendance_days, attendance_recalc_requests, periods, "
             "roster_assignments, punch_events, shift_templates, employees, departments, sessions, "
             "user_departments, user_permissions, users CASCADE");
    zone_ = *Zone::Load("America/Jamaica");
    // The server and the worker are given the same zone, so routes and rebuilds map local times
    // the same way.
    api_ = std::make_unique<testing::ApiServer>(pool_, testing::ApiTestConfig(), zone_);
    admin_ = std::make_unique<HttpClient>(api_->Admin());
    dept_ = testing::InsertDepartment(*pool_, "OPS");
    emp_ = testing::InsertEmployee(*pool_, dept_, "E1");
    shift_ = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
    for (const char* d : {kMonday, kTuesday}) testing::PublishRoster(*pool_, emp_, d, shift_);
  }
  void TearDown() override {
    // The client is released before the server it came from.
    admin_.reset();
    api_.reset();
  }

  attendance::Worker MakeWorker() {
    // The worker's clock is fixed at an instant after both work days, so both days are in the past
    // when they are rebuilt.
    return attendance::Worker(pool_, attendance::Engine(), zone_, [] { return testing::At("2026-05-10T23:00:00Z"); });
  }
  std::string Punch(const std::string& t, const char* dir) {
    // Returns the new punch id so a test can void that punch later.
    return MustExec(*pool_,
                    "INSERT INTO punch_events (employee_id, punch_time, direction, source) VALUES ($1, $2, $3, "
                    "'clock') RETURNING id::text",
                    emp_, t, dir)[0][0]
        .c_str();
  }
  // 07:00-17:00 local: 600 worked minutes, 120 above the daily 480.
  void WorkTenHours(const std::string& date) {
    // These times are in UTC: 12:00Z is 07:00 local and 22:00Z is 17:00 local.
    Punch(date + "T12:00:00Z", "in");
    Punch(date + "T22:00:00Z", "out");
  }
  // Queues the day, as a writer of its inputs would, and lets the worker run.
  void Rebuild(const std::string& date) {
    // The request is committed in its own transaction, so the queue entry is visible to the worker
    // when it runs.
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(recalc::Request(*tx, emp_, testing::Day(date)));
    ASSERT_TRUE(tx->Commit());
    RunWorker();
  }
  void RunWorker() {
    // Processes every pending request. A request is pending while dirty_seq is above
    // processed_seq, so zero afterwards means every queued change has been rebuilt.
    MakeWorker().processPendingRequests();
    EXPECT_EQ(Pending(), 0) << "every queued day rebuilt";
  }
  int Pending() { return Count("SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq"); }
  int Count(const std::string& sql) { return MustExec(*pool_, sql)[0][0].as<int>(); }

  // date|category|flagged|approved|status|reason, by date and category.
  std::vector<std::string> Flags() {
    // An empty decision reason leaves the string ending in "|".
    std::vector<std::string> out;
    for (const auto& row : MustExec(*pool_,
                                    "SELECT work_date::text || '|' || category_code || '|' || flagged_minutes || '|' "
                                    "|| approved_minutes || '|' || status || '|' || COALESCE(decision_reason, '') "
                                    "FROM overtime_flags WHERE employee_id = $1 ORDER BY work_date, category_code",
                                    emp_)) {
      out.push_back(row[0].c_str());
    }
    return out;
  }
  std::string FlagID(const std::string& date, const std::string& category) {
    return MustExec(*pool_,
                    "SELECT id::text FROM overtime_flags WHERE employee_id = $1 AND work_date = $2 AND "
                    "category_code = $3",
                    emp_, date, category)[0][0]
        .c_str();
  }

  std::string CreateRule(const std::string& name, const std::string& scope, const std::string& value, int daily,
                         bool approval, const std::string& validFrom) {
    // Every rule is daily with no minimum block and export category OT. Only the scope, threshold,
    // approval requirement and first date vary from call to call.
    HttpResponse r = admin_->PostJSON("/api/v1/overtime/rules", {{"name", name},
                                                                 {"scope_type", scope},
                                                                 {"scope_value", value},
                                                                 {"rule_type", "daily"},
                                                                 {"daily_threshold_mins", daily},
                                                                 {"min_block_mins", 0},
                                                                 {"export_category_code", "OT"},
                                                                 {"requires_approval", approval},
                                                                 {"valid_from", validFrom + "T00:00:00Z"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", std::string());
  }
  void SetActive(const std::string& rule, bool active) {
    EXPECT_EQ(admin_->PutJSON("/api/v1/overtime/rules/" + rule + "/active", {{"is_active", active}}).status, 200);
  }
  HttpResponse Decide(const std::string& flag, const std::string& decision, int minutes, const std::string& reason) {
    // The response is returned unchecked so callers can assert on refusals as well as successes.
    return admin_->PostJSON("/api/v1/overtime/flags/" + flag + "/decision",
                            {{"decision", decision}, {"approved_minutes", minutes}, {"reason", reason}});
  }
  std::string PreApprove(const std::string& date, const std::string& category, int minutes) {
    HttpResponse r = admin_->PostJSON(
        "/api/v1/overtime/pre-approvals",
        {{"employee_id", emp_}, {"work_date", date}, {"category_code", category}, {"pre_approved_minutes", minutes}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", std::string());
  }
  void DeletePreApproval(const std::string& id) {
    EXPECT_EQ(admin_->Delete("/api/v1/overtime/pre-approvals/" + id).status, 200);
  }
  // Waits until n sessions of this database wait for a lock.
  void AwaitLockWaiters(int n) {
    // Polls up to 1000 times at 10 ms, about ten seconds. It counts every session of this database
    // waiting on a lock, not only the test's own threads. On timeout it records a non-fatal
    // failure and returns.
    for (int i = 0; i < 1000; ++i) {
      if (Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "wait_event_type = 'Lock'") >= n) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no " << n << " sessions waiting for a lock";
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  Zone zone_ = Zone::UTC();
  std::unique_ptr<testing::ApiServer> api_;
  std::unique_ptr<HttpClient> admin_;
  std::string dept_, emp_, shift_;
};
std::string* OvertimeLoopTest::url_ = nullptr;

TEST_F(OvertimeLoopTest, PreApprovalIsSpentByTheNextRebuild) {
  CreateRule("Daily", "global", "", 480, true, "2026-05-01");
  WorkTenHours(kMonday);
  Rebuild(kMonday);
  // 600 worked minutes less the threshold of 480 gives 120 flagged minutes.
  ASSERT_EQ(Flags(), (std::vector<std::string>{"2026-05-04|DAILY|120|0|flagged|"}));

  // Each pre-approval change queues the built day; the worker's evaluation
  // then spends the budget: the category's own first, then "ANY".
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string flag;
  };
  std::string daily, any;
  // The steps build on each other. The second step posts DAILY 30 while the first step's 120 still
  // stands, and the result is 90 rather than 210, so a second pre-approval for the same day and
  // category replaces the first. The 90 is made up of 30 from DAILY and 60 from ANY.
  const Step steps[] = {
      {"all pre-approved", [&] { daily = PreApprove(kMonday, "DAILY", 120); },
       "2026-05-04|DAILY|120|120|auto_approved|" + std::string(kPreApproved)},
      {"part of it, and ANY for the rest",
       [&] {
         daily = PreApprove(kMonday, "DAILY", 30);
         any = PreApprove(kMonday, "ANY", 60);
       },
       "2026-05-04|DAILY|120|90|flagged|" + std::string(kPreApproved)},
      {"ANY alone", [&] { DeletePreApproval(daily); }, "2026-05-04|DAILY|120|60|flagged|" + std::string(kPreApproved)},
      {"none left", [&] { DeletePreApproval(any); }, "2026-05-04|DAILY|120|0|flagged|"},
  };
  for (const auto& s : steps) {
    s.change();
    // The pre-approval route queues the already built day itself. The test does no queuing of its
    // own.
    EXPECT_GE(Pending(), 1) << s.name << ": the day is queued with the change";
    RunWorker();
    EXPECT_EQ(Flags(), (std::vector<std::string>{s.flag})) << s.name;
  }

  // A pre-approval for a day not built yet is read when the day is first built.
  PreApprove(kTuesday, "ANY", 120);
  EXPECT_EQ(Pending(), 0);
  WorkTenHours(kTuesday);
  Rebuild(kTuesday);
  // Index 1, because Monday's flag sorts first.
  EXPECT_EQ(Flags()[1], "2026-05-05|DAILY|120|120|auto_approved|" + std::string(kPreApproved));
}

TEST_F(OvertimeLoopTest, DecisionHoldsOnlyWhileTheMinutesHold) {
  const std::string rule = CreateRule("Daily", "global", "", 480, true, "2026-05-01");
  WorkTenHours(kMonday);
  Rebuild(kMonday);
  const std::string flag = FlagID(kMonday, "DAILY");
  ASSERT_EQ(Decide(flag, "approved", 90, "agreed").status, 200);
  const std::string agreed = "2026-05-04|DAILY|120|90|approved|agreed";
  ASSERT_EQ(Flags(), (std::vector<std::string>{agreed}));

  struct Step {
    std::string name;
    std::function<void()> change;
    std::string flag;
  };
  // Each step is followed by a rebuild of Monday. 30 more worked minutes give 630, or 150 over the
  // threshold, and that change resets the approval to flagged with 0 approved. A rejection stores
  // 0 approved even though 150 was sent.
  const Step steps[] = {
      {"unchanged rebuild keeps the approval", [] {}, agreed},
      {"more minutes reset it to the computed status",
       [&] {
         // 22:30Z to 23:00Z is 17:30 to 18:00 local.
         Punch("2026-05-04T22:30:00Z", "in");  // 17:30-18:00: 30 more minutes
         Punch("2026-05-04T23:00:00Z", "out");
       },
       "2026-05-04|DAILY|150|0|flagged|"},
      {"a rejection", [&] { ASSERT_EQ(Decide(flag, "rejected", 150, "not asked for").status, 200); },
       "2026-05-04|DAILY|150|0|rejected|not asked for"},
      {"unchanged rebuild keeps the rejection", [] {}, "2026-05-04|DAILY|150|0|rejected|not asked for"},
      {"a decided flag whose finding disappears is rejected at 0", [&] { SetActive(rule, false); },
       "2026-05-04|DAILY|0|0|rejected|no longer applicable after recalculation"},
      {"the finding returns with new minutes", [&] { SetActive(rule, true); }, "2026-05-04|DAILY|150|0|flagged|"},
      {"an undecided flag whose finding disappears is removed", [&] { SetActive(rule, false); }, ""},
  };
  for (const auto& s : steps) {
    s.change();
    Rebuild(kMonday);
    auto flags = Flags();
    EXPECT_EQ(flags.empty() ? "" : flags[0], s.flag) << s.name;
  }
  // Only the two explicit decisions write overtime.review events. The rebuilds' automatic changes
  // write none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'overtime.review'"), 2);
}

TEST_F(OvertimeLoopTest, RuleChangesTakeEffectAtTheNextRebuild) {
  WorkTenHours(kMonday);
  WorkTenHours(kTuesday);
  Rebuild(kMonday);
  Rebuild(kTuesday);
  ASSERT_TRUE(Flags().empty()) << "no rule, no flags";

  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> flags;
  };
  std::string global, employee;
  // The steps build on each other. Each step checks that the change alone queues nothing and
  // changes nothing, and that one rebuild then brings the expected flags.
  const Step steps[] = {
      {"a rule applies from its first date, day by day",
       [&] { global = CreateRule("Daily", "global", "", 480, true, kTuesday); },
       {"2026-05-05|DAILY|120|0|flagged|"}},
      {"an earlier first date reaches Monday",
       [&] {
         // The update takes the full rule, so the current row is read back as JSON and only
         // valid_from is replaced. scope_value and min_block_mins are not in the body, and the
         // update still succeeds.
         Json r = Json::parse(MustExec(*pool_,
                                       "SELECT json_build_object('name', name, 'scope_type', scope_type, 'rule_type', "
                                       "rule_type, 'daily_threshold_mins', daily_threshold_mins, "
                                       "'export_category_code', export_category_code, 'requires_approval', "
                                       "requires_approval)::text FROM overtime_rules WHERE id = $1",
                                       global)[0][0]
                                  .c_str());
         r["valid_from"] = "2026-05-01T00:00:00Z";
         ASSERT_EQ(admin_->PutJSON("/api/v1/overtime/rules/" + global, r).status, 200);
       },
       {"2026-05-04|DAILY|120|0|flagged|", "2026-05-05|DAILY|120|0|flagged|"}},
      {"an employee rule outranks the global one",
       [&] { employee = CreateRule("E1 daily", "employee", "E1", 540, false, "2026-05-01"); },
       {"2026-05-04|DAILY|60|60|auto_approved|", "2026-05-05|DAILY|60|60|auto_approved|"}},
      {"a department rule outranks the global one once the employee rule is off",
       [&] {
         // Threshold 500 with approval required: 600 - 500 = 100 minutes, left flagged.
         CreateRule("Ops daily", "department", "OPS", 500, true, "2026-05-01");
         SetActive(employee, false);
       },
       {"2026-05-04|DAILY|100|0|flagged|", "2026-05-05|DAILY|100|0|flagged|"}},
  };
  for (const auto& s : steps) {
    const auto before = Flags();
    s.change();
    EXPECT_EQ(Pending(), 0) << s.name << ": a rule change queues nothing";
    EXPECT_EQ(Flags(), before) << s.name << ": nothing changes before a rebuild";
    // One rebuild of Monday is enough for both days because it evaluates the whole week.
    Rebuild(kMonday);  // evaluates the whole week
    EXPECT_EQ(Flags(), s.flags) << s.name;
  }
  // The first listed flag names the department rule that now produces it.
  HttpResponse r = admin_->Get("/api/v1/overtime/flags");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()[0]["rule_name"], "Ops daily");
}

// A rebuild that rewrote the flag holds its row until it commits; a decision
// made meanwhile waits and then judges the minutes the rebuild left.
TEST_F(OvertimeLoopTest, DecisionWaitsForTheRebuildHoldingTheFlag) {
  CreateRule("Daily", "global", "", 480, true, "2026-05-01");
  Punch("2026-05-04T12:00:00Z", "in");
  const std::string late = Punch("2026-05-04T22:00:00Z", "out");
  Rebuild(kMonday);
  const std::string flag = FlagID(kMonday, "DAILY");

  // The out punch corrected to 16:00 local: 60 minutes over instead of 120.
  MustExec(*pool_, "UPDATE punch_events SET is_void = true WHERE id = $1", late);
  Punch("2026-05-04T21:00:00Z", "out");
  // The rebuild request is committed before the hold is taken, so the worker finds it queued.
  auto req = pool_->Begin();
  ASSERT_TRUE(req);
  ASSERT_TRUE(recalc::Request(*req, emp_, testing::Day(kMonday)));
  ASSERT_TRUE(req->Commit());

  // Holding the queue row stops the rebuild at its last step, after it has
  // written the flag.
  auto hold = pool_->Begin();
  ASSERT_TRUE(hold);
  ASSERT_TRUE(hold->Exec("SELECT 1 FROM attendance_recalc_requests WHERE employee_id = $1 FOR UPDATE", emp_));
  attendance::Worker worker = MakeWorker();
  Status rebuilt;
  std::thread rebuild([&] { rebuilt = worker.RebuildDay(emp_, testing::Day(kMonday), 2); });
  // The first lock waiter is the rebuild, blocked on the held queue row.
  AwaitLockWaiters(1);
  HttpResponse decided;
  // The decision blocks on the flag row the paused rebuild has rewritten, which makes the second
  // waiter.
  std::thread decide([&] { decided = Decide(flag, "approved", 120, "as seen before"); });
  AwaitLockWaiters(2);
  // Releasing the queue row lets the rebuild commit. The decision then reads 60 flagged minutes,
  // so its 120 is refused.
  hold->Rollback();
  rebuild.join();
  decide.join();
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_EQ(decided.status, 400) << decided.body;
  EXPECT_EQ(decided.ErrorText(), "approved minutes must be between 0 and the 60 flagged");
  EXPECT_EQ(Flags(), (std::vector<std::string>{"2026-05-04|DAILY|60|0|flagged|"}));
  // The same flag accepts a decision that fits the minutes the rebuild left.
  ASSERT_EQ(Decide(flag, "approved", 60, "as corrected").status, 200);
  EXPECT_EQ(Flags(), (std::vector<std::string>{"2026-05-04|DAILY|60|60|approved|as corrected"}));
}

// Two decisions on one flag run one after the other: the flag ends as exactly
// the decision that committed last, and both are in the audit trail.
TEST_F(OvertimeLoopTest, ConcurrentDecisionsCommitOneAfterTheOther) {
  CreateRule("Daily", "global", "", 480, true, "2026-05-01");
  WorkTenHours(kMonday);
  Rebuild(kMonday);
  const std::string flag = FlagID(kMonday, "DAILY");
  const std::string managerID = api_->AddUser("ops-lead", "manager", {dept_});
  HttpClient manager = api_->SignIn("ops-lead");

  auto hold = pool_->Begin();
  ASSERT_TRUE(hold);
  // Both decisions block on this flag row lock. Which one goes first after the release is not
  // fixed, so the outcome is checked against whichever committed last.
  ASSERT_TRUE(hold->Exec("SELECT 1 FROM overtime_flags WHERE id = $1 FOR UPDATE", flag));
  HttpResponse approved, rejected;
  std::thread a([&] { approved = Decide(flag, "approved", 120, "approved by admin"); });
  std::thread b([&] {
    // The rejection sends no approved_minutes, yet the status is still 200 and the flag ends with
    // 0 approved.
    rejected = manager.PostJSON("/api/v1/overtime/flags/" + flag + "/decision",
                                {{"decision", "rejected"}, {"reason", "rejected by lead"}});
  });
  AwaitLockWaiters(2);
  hold->Rollback();
  a.join();
  b.join();
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(rejected.status, 200) << rejected.body;

  // Newest first, so the first row is the decision that committed last.
  auto last = MustExec(*pool_,
                       "SELECT new_values ->> 'status', actor_id::text FROM audit_events WHERE action = "
                       "'overtime.review' ORDER BY id DESC");
  ASSERT_EQ(last.size(), 2u);
  const bool rejectLast = std::string(last[0][0].c_str()) == "rejected";
  EXPECT_EQ(Flags(), (std::vector<std::string>{rejectLast ? "2026-05-04|DAILY|120|0|rejected|rejected by lead"
                                                          : "2026-05-04|DAILY|120|120|approved|approved by admin"}));
  // decided_by must be the actor of that last decision.
  EXPECT_EQ(MustExec(*pool_, "SELECT decided_by::text FROM overtime_flags WHERE id = $1", flag)[0][0].c_str(),
            std::string(last[0][1].c_str()));
  // The administrator client acts as the user named admin.
  const std::string adminID = MustExec(*pool_, "SELECT id::text FROM users WHERE username = 'admin'")[0][0].c_str();
  EXPECT_EQ(std::string(last[0][1].c_str()), rejectLast ? managerID : adminID);
}

}  // namespace
}  // namespace kestrelon::overtime
