// Pay periods with the real worker: a late punch for a locked day is only
// reported, and the reopened day is rebuilt with it; lock and reopen are all
// or nothing; changes of one period and rebuilds of its days never interleave.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "attendance/service/service.h"
#include "attendance/worker/worker.h"
#include "period/service.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::period {
namespace {

using testing::At;
using testing::HttpClient;
using testing::MustExec;

// Site zone America/Jamaica: UTC-5 all year, so 08:00 local is 13:00Z.
class PeriodFlowTest : public ::testing::Test {
 protected:
  // Creates the suite's database once. The URL sits behind a static pointer so that every test's
  // SetUp can open its own pool to it.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("period_flow")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // Empties every table the tests touch. CASCADE also clears rows in tables that reference them,
    // so each test starts from the same empty state whatever ran before it.
    MustExec(*pool_,
             "TRUNCATE audit_events, export_batches, export_profiles, overtime_flags, attendance_sessions, "
             "attendance_exceptions, attendance_adjustments, attendance_days, attendance_recalc_requests, "
             "punch_events, clock_raw_punch_state, clock_raw_punches, device_user_mappings, devices, "
             "roster_assignments, shift_templates, periods, employees, departments, sessions, user_departments, "
             "user_permissions, users CASCADE");
    // The expected timestamps below are written in UTC and assume this zone is UTC-5. For example,
    // a punch at 12:58Z is 07:58 local, just before the 08:00 shift start.
    zone_ = *Zone::Load("America/Jamaica");
    dept_ = testing::InsertDepartment(*pool_, "OPS");
    emp_ = testing::InsertEmployee(*pool_, dept_, "E1");
    shift_ = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
    device_ = testing::InsertDevice(*pool_, "Gate");
    // Maps clock user code "101" to E1 from 2026-01-01, so raw punches sent by the device under
    // that code are attributed to this employee.
    testing::InsertMapping(*pool_, "101", emp_, std::nullopt, "2026-01-01");
    // The administrator actor is built from the new user's id, username and role. It is passed as
    // the acting user to every direct service call below.
    admin_ = models::Actor{MustExec(*pool_,
                                    "INSERT INTO users (username, password_hash, full_name, role) VALUES "
                                    "('boss', 'x', 'Boss', 'admin') RETURNING id::text")[0][0]
                               .c_str(),
                           "boss", "admin"};
    // The period service under test, built on the same pool and zone that the checks read.
    svc_ = std::make_unique<Service>(pool_, zone_);
  }

  // The worker's clock stands well after the days of the tests.
  attendance::Worker MakeWorker() {
    // The clock is fixed at 2026-03-20T12:00Z, after every work date used here (March 2 to 14).
    // The worker's "now" therefore never falls on or before a test day.
    return attendance::Worker(pool_, attendance::Engine(), zone_, [] { return At("2026-03-20T12:00:00Z"); });
  }
  // Ticks until nothing is pending (compiling punches first).
  void RunWorker() {
    // A fresh worker per drain, so no state carries over between calls.
    auto worker = MakeWorker();
    // At most 20 ticks. Each tick may compile raw punches and rebuild queued days. The loop ends
    // as soon as the recalculation queue and the pending raw punches are both empty, and the bound
    // stops a worker that never drains.
    for (int i = 0; i < 20; ++i) {
      worker.Tick();
      if (Pending() == 0 && MustExec(*pool_,
                                     "SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = "
                                     "'pending'")[0][0]
                                    .as<int>() == 0) {
        return;
      }
    }
    // Reached only if work is still pending after 20 ticks. It records a failure but lets the test
    // go on, so later expectations show the state that was left.
    ADD_FAILURE() << "the worker did not drain the queue";
  }
  int Pending() {
    // A request is pending while its dirty_seq is ahead of processed_seq. For example, 5 against 4
    // is pending, while 4 against 4 is done.
    return MustExec(*pool_, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq")[0][0]
        .as<int>();
  }
  // Type 0 is used as the way in and 1 as the way out; the employee's clock code is always "101".
  void Punch(const std::string& at, int type) { testing::InsertRawPunch(*pool_, device_, "101", At(at), type); }
  std::string InsertPeriod(const std::string& status) {
    // Every period made by this helper spans 2026-03-01 to 2026-03-14, with the given status. It
    // returns the new id.
    return MustExec(*pool_,
                    "INSERT INTO periods (name, start_date, end_date, status) VALUES ('March', '2026-03-01', "
                    "'2026-03-14', $1) RETURNING id::text",
                    status)[0][0]
        .c_str();
  }
  // status|worked|first_in|last_out|locked of the employee's day.
  std::string Day(const std::string& date) {
    // Joins the day's fields with '|' so a test can compare a whole row at once. A null first_in
    // or last_out shows as '-', and locked shows as true or false.
    auto r = MustExec(*pool_,
                      "SELECT day_status || '|' || worked_minutes || '|' || COALESCE(first_in::text, '-') || '|' || "
                      "COALESCE(last_out::text, '-') || '|' || locked FROM attendance_days "
                      "WHERE employee_id = $1 AND work_date = $2",
                      emp_, date);
    // "none" when the employee has no stored row for that date.
    return r.empty() ? "none" : r[0][0].c_str();
  }
  // in-out of the employee's sessions on the date, in order.
  std::string Sessions(const std::string& date) {
    // Sessions are joined in session_seq order with ','. An open session ends right after its '-',
    // for example "2026-03-03 13:00:00+00-". A day with no sessions gives ''.
    return MustExec(*pool_,
                    "SELECT COALESCE(string_agg(s.in_time || '-' || COALESCE(s.out_time::text, ''), ',' "
                    "ORDER BY s.session_seq), '') FROM attendance_sessions s JOIN attendance_days d ON "
                    "d.id = s.attendance_day_id WHERE d.employee_id = $1 AND d.work_date = $2",
                    emp_, date)[0][0]
        .c_str();
  }
  std::string Exception(const std::string& date, const std::string& code) {
    auto r = MustExec(*pool_,
                      "SELECT status FROM attendance_exceptions WHERE employee_id = $1 AND work_date = $2 AND "
                      "exception_code = $3",
                      emp_, date, code);
    // "none" when no exception with that code exists for the date; otherwise its status, such as
    // open or auto_cleared.
    return r.empty() ? "none" : r[0][0].c_str();
  }
  // Waits until n sessions of the test database wait for a lock.
  bool WaitForLockWaiters(int n) {
    // Polls pg_stat_activity every 25 ms, up to 400 times (about 10 s), for backends of this
    // database that are waiting on a lock. The concurrency tests call it to be sure their threads
    // are really blocked before they release the holder. It returns false on timeout.
    for (int i = 0; i < 400; ++i) {
      if (MustExec(*pool_,
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                   "wait_event_type = 'Lock'")[0][0]
              .as<int>() >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Set once per suite and read by every test's SetUp.
  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  // UTC only until SetUp loads the site zone.
  Zone zone_ = Zone::UTC();
  std::string dept_, emp_, shift_, device_;
  models::Actor admin_;
  std::unique_ptr<Service> svc_;
};
std::string* PeriodFlowTest::url_ = nullptr;

TEST_F(PeriodFlowTest, LatePunchForLockedDayIsReportedAndTheReopenedDayIsRebuiltWithIt) {
  // The HTTP server shares the fixture's pool and zone, so route calls and the direct SQL checks
  // see one database.
  testing::ApiServer api(pool_, testing::ApiTestConfig(), zone_);
  HttpClient admin = api.Admin();
  testing::PublishRoster(*pool_, emp_, "2026-03-02", shift_);
  testing::PublishRoster(*pool_, emp_, "2026-03-03", shift_);
  // 12:58Z and 21:02Z are 07:58 and 16:02 local, around the 08:00 to 16:00 shift.
  Punch("2026-03-02T12:58:00Z", 0);
  Punch("2026-03-02T21:02:00Z", 1);
  Punch("2026-03-03T13:00:00Z", 0);  // the way out is not recorded yet
  RunWorker();
  // With only a way in, Tuesday is incomplete with 0 minutes and no last_out, and it is not locked
  // yet.
  EXPECT_EQ(Day("2026-03-03"), "incomplete|0|2026-03-03 13:00:00+00|-|false");
  EXPECT_EQ(Exception("2026-03-03", "MISSED_OUT"), "open");
  // Monday's full row is kept so it can be compared after the lock (flag only) and after the
  // reopen (whole row).
  const std::string monday = Day("2026-03-02");

  // Review, approval over the open exception, lock.
  auto created = admin.PostJSON("/api/v1/periods",
                                {{"name", "March 1-14"}, {"start_date", "2026-03-01"}, {"end_date", "2026-03-14"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string p = created.JSON()["id"];
  const std::string base = "/api/v1/periods/" + p;
  ASSERT_EQ(admin.PostJSON(base + "/transition", {{"to", "review"}}).status, 200);
  // Tuesday's MISSED_OUT is the one open exception that readiness counts at this point.
  EXPECT_EQ(admin.Get(base + "/readiness").JSON()["open_exceptions_count"], 1);
  auto approve = admin.PostJSON(base + "/transition", {{"to", "approved"}});
  // Without acknowledge, approval of a period that is not ready is refused with 400.
  EXPECT_EQ(approve.status, 400) << approve.body;
  // The same move with acknowledge applies despite the open exception.
  ASSERT_EQ(admin.PostJSON(base + "/transition", {{"to", "approved"}, {"acknowledge", true}}).status, 200);
  ASSERT_EQ(admin.PostJSON(base + "/lock", Json::object()).status, 200);
  // Locking sets Tuesday's locked flag and leaves its figures as they were.
  EXPECT_EQ(Day("2026-03-03"), "incomplete|0|2026-03-03 13:00:00+00|-|true");

  // The way out arrives late: reported on the locked day, no figure changes.
  const std::string tuesdaySessions = Sessions("2026-03-03");
  EXPECT_EQ(tuesdaySessions, "2026-03-03 13:00:00+00-");
  // 21:05Z is 16:05 local, the missing way out.
  Punch("2026-03-03T21:05:00Z", 1);
  RunWorker();
  // The worker does not rebuild a locked day: Tuesday keeps 0 minutes, no last_out and locked
  // true.
  EXPECT_EQ(Day("2026-03-03"), "incomplete|0|2026-03-03 13:00:00+00|-|true");
  // Monday keeps its row up to the last '|', and its final field changes from false to true.
  EXPECT_EQ(Day("2026-03-02"), monday.substr(0, monday.rfind('|')) + "|true");
  // The late punch is reported as a new open LOCKED_PERIOD_CHANGE exception on the locked day.
  EXPECT_EQ(Exception("2026-03-03", "LOCKED_PERIOD_CHANGE"), "open");
  EXPECT_EQ(Exception("2026-03-03", "MISSED_OUT"), "open");
  // No session is closed or added on the locked day.
  EXPECT_EQ(Sessions("2026-03-03"), tuesdaySessions);
  // Readiness now counts 2: MISSED_OUT and the new LOCKED_PERIOD_CHANGE.
  EXPECT_EQ(admin.Get(base + "/readiness").JSON()["open_exceptions_count"], 2);

  // Reopened: every day queued, then rebuilt with the punch.
  auto reopen = admin.PostJSON(base + "/reopen", {{"reason", "late punch from the gate clock"}});
  ASSERT_EQ(reopen.status, 200) << reopen.body;
  // Reopen queues each stored day of the range. Only Monday and Tuesday have rows, hence 2.
  EXPECT_EQ(Pending(), 2);
  RunWorker();
  // Rebuilt from 13:00Z to 21:05Z, which is 8 h 05 min, or 485 minutes, and unlocked.
  EXPECT_EQ(Day("2026-03-03"), "present|485|2026-03-03 13:00:00+00|2026-03-03 21:05:00+00|false");
  // Monday's rebuild gives exactly the row it had before the first lock, unlocked flag included.
  EXPECT_EQ(Day("2026-03-02"), monday);
  // The rebuild clears both exceptions itself (auto_cleared); no user resolves them.
  EXPECT_EQ(Exception("2026-03-03", "LOCKED_PERIOD_CHANGE"), "auto_cleared");
  EXPECT_EQ(Exception("2026-03-03", "MISSED_OUT"), "auto_cleared");
  EXPECT_EQ(admin.Get(base + "/readiness").JSON()["is_ready"], true);

  // Locked again, the rebuilt figures are what the period holds.
  ASSERT_EQ(admin.PostJSON(base + "/lock", Json::object()).status, 200);
  // period_attendance_facts rows tied to the period after the second lock. There is one per day,
  // in date order, so facts[1] is Tuesday.
  auto facts = MustExec(*pool_,
                        "SELECT work_date::text || '|' || worked_minutes || '|' || day_status FROM "
                        "period_attendance_facts WHERE locked_by_period_id = $1 ORDER BY work_date",
                        p);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_STREQ(facts[1][0].c_str(), "2026-03-03|485|present");
}

// A failure at any step of lock or reopen leaves the period, its days, its
// batches and the queue exactly as they were.
TEST_F(PeriodFlowTest, LockAndReopenAreAllOrNothing) {
  // Starts approved so that the final LockPeriod may apply once every injected failure has been
  // tried.
  const std::string p = InsertPeriod("approved");
  // Three days inside the March 1 to 14 range, which lock and reopen must both touch.
  for (const char* date : {"2026-03-02", "2026-03-03", "2026-03-13"}) {
    MustExec(*pool_, "INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, $2, 'present')",
             emp_, std::string(date));
  }
  // A finished request (3 of 3) for March 2. Reopen must update this row, while the other two days
  // need an insert, so both queue write paths run.
  MustExec(*pool_,
           "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, processed_seq) VALUES "
           "($1, '2026-03-02', 3, 3)",
           emp_);
  const std::string profile = MustExec(*pool_,
                                       "INSERT INTO export_profiles (name, granularity, delimiter, quote_char, "
                                       "line_ending, encoding, date_format, time_format, duration_format) VALUES "
                                       "('Payroll', 'day', ',', '\"', 'crlf', 'utf-8', 'YYYY-MM-DD', 'HH:mm', "
                                       "'minutes') RETURNING id::text")[0][0]
                                  .c_str();
  // A current batch of the period, for reopen to mark.
  MustExec(*pool_,
           "INSERT INTO export_batches (period_id, export_profile_id, profile_version, batch_version, filename, "
           "row_count, sha256_checksum, stored_file_path, manifest_json, status, created_by) VALUES "
           "($1, $2, 1, 1, 'f.csv', 3, '', '/tmp/f.csv', '{}', 'current', $3)",
           p, profile, admin_.ID);
  // A trigger function that fails any row it fires on. Each case attaches it to one table and
  // event to make exactly one write fail.
  MustExec(*pool_,
           "CREATE OR REPLACE FUNCTION test_fail() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$");
  // Snapshot of everything lock and reopen may write: the period's status, locker and updated_at,
  // each day's lock fields, batch statuses, queue seqs and the audit count. Equal snapshots before
  // and after a failed call mean nothing was committed.
  auto state = [&] {
    return std::string(
        MustExec(*pool_,
                 "SELECT (SELECT status || '|' || COALESCE(locked_by::text, '-') || '|' || updated_at FROM periods "
                 "WHERE id = $1) || ' days ' || (SELECT string_agg(work_date || ':' || locked || ':' || "
                 "COALESCE(locked_by_period_id::text, '-'), ',' ORDER BY work_date) FROM attendance_days) || "
                 "' batches ' || (SELECT string_agg(status, ',') FROM export_batches) || ' queue ' || "
                 "COALESCE((SELECT string_agg(work_date || ':' || dirty_seq, ',' ORDER BY work_date) FROM "
                 "attendance_recalc_requests), '') || ' audit ' || (SELECT count(*) FROM audit_events)",
                 p)[0][0]
            .c_str());
  };
  struct Case {
    std::string table;  // where the injected failure strikes
    std::string event;
    std::string error;  // the start of the error's text
  };
  // For one case, it attaches the trigger before the given event and takes a snapshot. It then
  // runs op and drops the trigger before any assertion, so a failing ASSERT that leaves the lambda
  // cannot leave the trigger in place for the next case.
  auto failWith = [&](const Case& tc, auto&& op) {
    MustExec(*pool_, "CREATE TRIGGER test_fail BEFORE " + tc.event + " ON " + tc.table +
                         " FOR EACH ROW EXECUTE FUNCTION test_fail()");
    const std::string before = state();
    Status ok = op();
    MustExec(*pool_, "DROP TRIGGER test_fail ON " + tc.table);
    ASSERT_FALSE(ok) << tc.table;
    // The error must start with the sentence of the failing step and still carry the database's
    // message.
    EXPECT_EQ(ok.error().text().substr(0, tc.error.size()), tc.error) << ok.error().text();
    EXPECT_NE(ok.error().text().find("injected failure"), std::string::npos) << ok.error().text();
    EXPECT_EQ(state(), before) << tc.table;
  };

  // One case for each write that a lock makes: the period, its days and its audit event.
  const std::vector<Case> lockCases = {
      {"periods", "UPDATE", "failed to update period status: "},
      {"attendance_days", "UPDATE", "failed to lock attendance days: "},
      {"audit_events", "INSERT", "audit: "},
  };
  // Every case runs against the same approved period, because each failure must leave it approved.
  for (const auto& tc : lockCases) failWith(tc, [&] { return svc_->LockPeriod(admin_, p); });
  // A real lock, so the reopen cases start from a locked period.
  ASSERT_TRUE(svc_->LockPeriod(admin_, p));

  // Both an insert and an update of the queue are covered: March 2 has a request, and the other
  // days do not.
  const std::vector<Case> reopenCases = {
      {"periods", "UPDATE", "failed to reopen period: "},
      {"attendance_days", "UPDATE", "failed to unlock attendance days: "},
      {"export_batches", "UPDATE", "failed to mark batches: "},
      {"attendance_recalc_requests", "INSERT", "failed to re-queue days: "},
      {"attendance_recalc_requests", "UPDATE", "failed to re-queue days: "},
      {"audit_events", "INSERT", "audit: "},
  };
  // Each failed reopen must leave the period locked, which the snapshot comparison checks.
  for (const auto& tc : reopenCases) failWith(tc, [&] { return svc_->ReopenPeriod(admin_, "because", p); });
  ASSERT_TRUE(svc_->ReopenPeriod(admin_, "because", p));
  // After a successful reopen the period's status is approved again.
  EXPECT_EQ(state().substr(0, 9), "approved|");
}

// Two changes of one period at once: the second waits for the first and then
// sees the status it left, so only one applies.
TEST_F(PeriodFlowTest, ConcurrentChangesOfOnePeriodApplyOnce) {
  // The status the period starts from, the operation run twice at once, and the exact refusal the
  // loser must receive.
  struct Case {
    std::string name;
    std::string from;
    std::function<Status(Service&, const models::Actor&, const std::string&)> op;
    std::string refusal;
  };
  // Each refusal names the status the winner left behind, which shows the loser read the period
  // after the winner committed.
  const std::vector<Case> cases = {
      {"lock", "approved",
       [](Service& s, const models::Actor& a, const std::string& id) { return s.LockPeriod(a, id); },
       "only an approved period can be locked (this one is locked)"},
      {"reopen", "locked",
       [](Service& s, const models::Actor& a, const std::string& id) { return s.ReopenPeriod(a, "why", id); },
       "only a locked or exported period can be reopened (this one is approved)"},
      {"approve", "review",
       [](Service& s, const models::Actor& a, const std::string& id) { return s.Transition(a, "approved", false, id); },
       "cannot move a period from approved to approved"},
  };
  MustExec(*pool_,
           "INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, '2026-03-05', "
           "'present')",
           emp_);
  // Audit, queue, day locks and periods are reset each case, so the final counts belong to this
  // case alone.
  for (const auto& tc : cases) {
    MustExec(*pool_, "TRUNCATE audit_events, attendance_recalc_requests");
    MustExec(*pool_, "UPDATE attendance_days SET locked = false, locked_by_period_id = NULL");
    MustExec(*pool_, "DELETE FROM periods");
    const std::string p = InsertPeriod(tc.from);
    // A locked period also needs its day locked by it, as a real lock would leave it.
    if (tc.from == "locked") MustExec(*pool_, "UPDATE attendance_days SET locked = true, locked_by_period_id = $1", p);

    // The holder takes the period's row lock with FOR UPDATE, so both threads queue behind it.
    auto holder = pool_->Begin();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Exec("SELECT 1 FROM periods WHERE id = $1::uuid FOR UPDATE", p));
    Status first, second;
    std::thread a([&] { first = tc.op(*svc_, admin_, p); });
    std::thread b([&] { second = tc.op(*svc_, admin_, p); });
    // Commits only once both threads are blocked, so they truly contend instead of running one
    // after the other.
    const bool waited = WaitForLockWaiters(2);
    ASSERT_TRUE(holder->Commit());
    a.join();
    b.join();
    EXPECT_TRUE(waited) << tc.name;
    // Exactly one of the two calls succeeded.
    EXPECT_NE(first.has_value(), second.has_value()) << tc.name;
    // Picks the failed call, whichever thread made it.
    const Status& refused = first ? second : first;
    if (!refused) {
      EXPECT_EQ(refused.error().text(), tc.refusal) << tc.name;
    }
    // Only the winning call wrote an audit event.
    EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM audit_events")[0][0].as<int>(), 1) << tc.name;
    if (tc.name == "reopen") {
      // The day had no request before, so one reopen leaves dirty_seq at 1; a second applied
      // reopen would raise it to 2.
      EXPECT_EQ(MustExec(*pool_, "SELECT dirty_seq FROM attendance_recalc_requests")[0][0].as<int>(), 1);
    }
  }
}

// A rebuild of a day that has no row yet, while its period is being locked or
// reopened: it waits for the change and then honours the status it left.
TEST_F(PeriodFlowTest, FirstRebuildOfADayWaitsForItsPeriodsLockOrReopen) {
  struct Case {
    std::string from;
    bool lock;
    std::string day;  // status|worked|..|locked once both have finished
  };
  // When locked first, the rebuild stores a 'locked' row with 0 minutes and locked true. When
  // reopened first, the rebuild computes the day normally: 12:58Z to 21:02Z is 484 minutes.
  const std::vector<Case> cases = {
      {"approved", true, "locked|0|-|-|true"},
      {"locked", false, "present|484|2026-03-04 12:58:00+00|2026-03-04 21:02:00+00|false"},
  };
  testing::PublishRoster(*pool_, emp_, "2026-03-04", shift_);
  // The in and out events go straight into punch_events, so RebuildDay has both without compiling
  // raw punches.
  MustExec(*pool_,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) VALUES ($1, '2026-03-04T12:58:00Z', "
           "'in', 'clock'), ($1, '2026-03-04T21:02:00Z', 'out', 'clock')",
           emp_);
  for (const auto& tc : cases) {
    // Each case starts with no stored row for the day, the situation this test is about.
    MustExec(*pool_, "TRUNCATE audit_events, attendance_exceptions, attendance_sessions, attendance_days CASCADE");
    MustExec(*pool_, "DELETE FROM periods");
    const std::string p = InsertPeriod(tc.from);

    // The change stops at its audit write, with its other writes done.
    auto holder = pool_->Begin();
    ASSERT_TRUE(holder);
    // EXCLUSIVE on audit_events blocks the change at its audit insert. Its other writes are
    // already done in its still-open transaction.
    ASSERT_TRUE(holder->Exec("LOCK TABLE audit_events IN EXCLUSIVE MODE"));
    Status changed, rebuilt;
    std::thread change([&] { changed = tc.lock ? svc_->LockPeriod(admin_, p) : svc_->ReopenPeriod(admin_, "x", p); });
    // The first lock waiter is the change.
    ASSERT_TRUE(WaitForLockWaiters(1));
    std::thread rebuild([&] { rebuilt = MakeWorker().RebuildDay(emp_, testing::Day("2026-03-04"), 1); });
    // A second waiter shows the rebuild is blocked behind the change, not working from the state
    // before it.
    const bool waited = WaitForLockWaiters(2);
    ASSERT_TRUE(holder->Commit());
    change.join();
    rebuild.join();
    EXPECT_TRUE(waited) << tc.from;
    EXPECT_TRUE(changed) << tc.from;
    EXPECT_TRUE(rebuilt) << tc.from << " " << (rebuilt ? "" : rebuilt.error().text());
    EXPECT_EQ(Day("2026-03-04"), tc.day) << tc.from;
    // IS NOT DISTINCT FROM treats NULL as a value. The result is true only when the single day's
    // locked_by_period_id equals p: expected after a lock, but not after a reopen.
    const bool lockedByP =
        MustExec(*pool_, "SELECT locked_by_period_id IS NOT DISTINCT FROM $1::uuid FROM attendance_days", p)[0][0]
            .as<bool>();
    EXPECT_EQ(lockedByP, tc.lock) << tc.from;
  }
}

// A rebuild of a stored day while a lock of its period commits must not write
// its figures over the now locked day: it reads the stored day under its row
// lock, so it waits for the lock and then sees the day frozen.
TEST_F(PeriodFlowTest, RebuildOfAStoredDayDuringALockKeepsTheFrozenFigures) {
  testing::PublishRoster(*pool_, emp_, "2026-03-04", shift_);
  MustExec(*pool_,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) VALUES ($1, '2026-03-04T12:58:00Z', "
           "'in', 'clock')",
           emp_);
  // The first rebuild, with only the way in, stores the day whose figures the lock must freeze.
  ASSERT_TRUE(MakeWorker().RebuildDay(emp_, testing::Day("2026-03-04"), 1));
  const std::string frozen = Day("2026-03-04");
  const std::string p = InsertPeriod("approved");
  // Adds the way out after the period exists, so a rebuild that ran regardless would change worked
  // minutes and last_out.
  MustExec(*pool_,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) VALUES ($1, '2026-03-04T21:02:00Z', "
           "'out', 'clock')",
           emp_);

  auto holder = pool_->Begin();
  ASSERT_TRUE(holder);
  // Stops the lock at its audit insert while its day updates are still uncommitted.
  ASSERT_TRUE(holder->Exec("LOCK TABLE audit_events IN EXCLUSIVE MODE"));
  Status locked, rebuilt;
  std::thread lock([&] { locked = svc_->LockPeriod(admin_, p); });
  ASSERT_TRUE(WaitForLockWaiters(1));
  // Started while the lock is paused; it should block on the stored day's row.
  std::thread rebuild([&] { rebuilt = MakeWorker().RebuildDay(emp_, testing::Day("2026-03-04"), 2); });
  const bool waited = WaitForLockWaiters(2);
  ASSERT_TRUE(holder->Commit());
  lock.join();
  rebuild.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(locked);
  EXPECT_TRUE(rebuilt);
  // The frozen figures are unchanged, and only the locked flag became true.
  EXPECT_EQ(Day("2026-03-04"), frozen.substr(0, frozen.rfind('|')) + "|true");
  // The rebuild found the day locked and reported its change as an open exception.
  EXPECT_EQ(Exception("2026-03-04", "LOCKED_PERIOD_CHANGE"), "open");
}


// A lock of the period and a bulk resolution of exceptions on its days at
// once. The resolution locks the days in id order; so does the lock, whatever
// order its scan meets the rows in (here the table holds them as B, C, A).
// With the lock paused on C: had it taken B first, the resolution would hold A
// waiting for B, and the lock, given C, would wait for A: a deadlock.
TEST_F(PeriodFlowTest, LockAndBulkResolutionTakeTheDaysInOneOrder) {
  // Fixed ids give the id order a < b < c, independent of the dates.
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  const std::string c = "00000000-0000-4000-8000-00000000000c";
  // Inserted as B, C, A, so a scan in stored order would meet B first.
  for (const auto& [id, date] : std::vector<std::pair<std::string, std::string>>{
           {b, "2026-03-04"}, {c, "2026-03-05"}, {a, "2026-03-06"}}) {
    MustExec(*pool_,
             "INSERT INTO attendance_days (id, employee_id, work_date, day_status) VALUES ($1::uuid, $2, $3, "
             "'present')",
             id, emp_, date);
  }
  std::vector<std::string> exceptions;
  // Exceptions on days A and B only, so the resolution must lock those two days.
  for (const auto& [day, date] : std::vector<std::pair<std::string, std::string>>{{a, "2026-03-06"},
                                                                                   {b, "2026-03-04"}}) {
    exceptions.push_back(MustExec(*pool_,
                                  "INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, "
                                  "exception_code, severity, status) VALUES ($1::uuid, $2, $3, 'MISSING_OUT', "
                                  "'critical', 'open') RETURNING id::text",
                                  day, emp_, date)[0][0]
                             .c_str());
  }
  const std::string p = InsertPeriod("approved");
  // The attendance service that performs the bulk resolution on the same pool.
  attendance::Service review(pool_, zone_);

  auto holder = pool_->Begin();
  ASSERT_TRUE(holder);
  // Holding day C pauses the period lock there. By then, taking days in id order, it already holds
  // A and B.
  ASSERT_TRUE(holder->Exec("SELECT 1 FROM attendance_days WHERE id = $1::uuid FOR UPDATE", c));
  Status locked;
  Result<int> resolved = 0;
  std::thread lock([&] { locked = svc_->LockPeriod(admin_, p); });
  const bool lockWaits = WaitForLockWaiters(1);
  // Starts while the lock waits on C; it should wait on A, which the lock holds.
  std::thread resolve([&] { resolved = review.BulkResolveExceptions(admin_, exceptions, "dismissed", "noise"); });
  const bool bothWait = WaitForLockWaiters(2);
  ASSERT_TRUE(holder->Commit());
  lock.join();
  resolve.join();
  EXPECT_TRUE(lockWaits);
  EXPECT_TRUE(bothWait);
  EXPECT_TRUE(locked) << (locked ? "" : locked.error().text());
  // The resolution waited for the lock and then found the days locked.
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), "period is locked");
  // All three days of the range, B, C and A, are locked by the period.
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_days WHERE locked_by_period_id = $1::uuid", p)[0][0]
                .as<int>(),
            3);
}

}  // namespace
}  // namespace kestrelon::period
