// The roster service on a real database: the draft and publication life
// cycle, the checks of a save, what publication queues, the template row lock
// shared with deactivation, and recurring patterns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "roster/service.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::roster {
namespace {

using testing::At;
using testing::Day;
using testing::MustExec;
using namespace std::chrono_literals;

// The site zone is America/Jamaica (UTC-5); "now" is 2026-05-20 10:00 there.
class RosterServiceTest : public ::testing::Test {
 protected:
  // Creates one fresh database for the whole suite; every test then opens its own pool on it in
  // SetUp and starts from emptied tables.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("roster_service")); }
  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // CASCADE clears the rows that reference these tables too, so every test sees only the seed
    // below plus what it inserts itself.
    MustExec(*pool_,
             "TRUNCATE audit_events, attendance_sessions, attendance_exceptions, attendance_days, "
             "attendance_recalc_requests, periods, roster_assignments, roster_patterns, absence_codes, "
             "shift_templates, employees, departments, users CASCADE");
    // emp_ belongs to dept_ and emp2_ to other_; the publication and grid tests use this split to
    // check scoping by department.
    dept_ = testing::InsertDepartment(*pool_, "OPS");
    other_ = testing::InsertDepartment(*pool_, "WH");
    emp_ = testing::InsertEmployee(*pool_, dept_, "E1");
    emp2_ = testing::InsertEmployee(*pool_, other_, "E2");
    // Both templates start active; some tests deactivate LATE to exercise the inactive-template
    // checks.
    dayShift_ = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
    lateShift_ = testing::InsertShift(*pool_, "LATE", "12:00", "20:00");
    // The absence code id comes back as text, like every other id held by the fixture.
    sick_ = MustExec(*pool_,
                     "INSERT INTO absence_codes (code, name, export_code) VALUES ('SICK', 'Sick', 'SL') "
                     "RETURNING id::text")[0][0]
                .c_str();
    // The admin row supplies the actor id that the audit queries expect to be non-null.
    admin_.ID = MustExec(*pool_,
                         "INSERT INTO users (username, password_hash, full_name, role) VALUES ('boss', 'x', 'Boss', "
                         "'admin') RETURNING id::text")[0][0]
                    .c_str();
    admin_.Username = "boss";
    admin_.Role = "admin";
  }
  // Builds a new Service on each call over the shared pool, with a fixed clock so that "today",
  // "past" and "future" are the same on every run.
  Service Svc() const {
    return Service(pool_, *Zone::Load("America/Jamaica"), [] { return At("2026-05-20T15:00:00Z"); });
  }
  // With the defaults the item chooses nothing: no shift, no day off and no absence, which is a
  // valid save.
  static models::RosterAssignment Item(const std::string& emp, std::string_view date,
                                       std::optional<std::string> shift = std::nullopt, bool off = false,
                                       std::optional<std::string> absence = std::nullopt, std::string notes = "") {
    models::RosterAssignment a;
    a.EmployeeID = emp;
    a.WorkDate = Day(date);
    a.ShiftTemplateID = std::move(shift);
    a.IsDayOff = off;
    a.AbsenceCodeID = std::move(absence);
    a.Notes = std::move(notes);
    return a;
  }
  // kOverwrite is the default; kKeep is passed only where an existing row must survive, as the
  // generated-row step of the life cycle does.
  Status Save(std::vector<models::RosterAssignment> items, Existing e = Existing::kOverwrite) {
    return Svc().SaveAssignments(admin_, items, e);
  }
  // A failed publication still records the failure through EXPECT and returns -1, so the caller's
  // count comparison fails as well.
  int64_t Publish(std::string_view from, std::string_view to, std::vector<std::string> scope = {}) {
    auto n = Svc().PublishRoster(admin_, scope, Day(from), Day(to));
    EXPECT_TRUE(n) << n.error().text();
    return n.value_or(-1);
  }
  // Reads the first cell of the first row, so the query must return at least one row, as a
  // count(*) always does.
  int Count(std::string_view sql) { return MustExec(*pool_, sql)[0][0].as<int>(); }
  // The queued days as "code date xN" lines.
  std::string Queue() {
    std::string out;
    // Sorting by employee code and then date keeps the string stable enough to compare whole.
    for (const auto& r : MustExec(*pool_,
                                  "SELECT e.employee_code, q.work_date::text, q.dirty_seq FROM "
                                  "attendance_recalc_requests q JOIN employees e ON e.id = q.employee_id "
                                  "ORDER BY 1, 2")) {
      out += std::string(r[0].c_str()) + " " + r[1].c_str() + " x" + r[2].c_str() + "\n";
    }
    return out;
  }

  // A heap pointer so that the suite-wide URL outlives every test.
  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  // Every id is kept as the text form returned by RETURNING id::text or by the seed helpers.
  std::string dept_, other_, emp_, emp2_, dayShift_, lateShift_, sick_;
  Actor admin_;
};
std::string* RosterServiceTest::url_ = nullptr;

TEST_F(RosterServiceTest, SaveAndPublishLifeCycle) {
  // The row's state after each step: draft or published (and whether the
  // stamp moved), what the draft holds and what the engine reads.
  std::string lastStamp;
  // The query assumes exactly one assignment row; the engine column shows the published template
  // code, or 'off' for a published day off, or 'none' before the first publication.
  auto state = [&] {
    auto r = MustExec(*pool_,
                      "SELECT COALESCE(st.code, CASE WHEN ra.is_day_off THEN 'off' ELSE '-' END), "
                      "COALESCE(ra.notes, ''), ra.published_at::text, "
                      "COALESCE(ps.code, CASE WHEN (ra.published_values->>'is_day_off')::boolean THEN 'off' END, "
                      "'none'), ra.published_values->'shift_snapshot'->>'code' "
                      "FROM roster_assignments ra LEFT JOIN shift_templates st ON st.id = ra.shift_template_id "
                      "LEFT JOIN shift_templates ps ON ps.id::text = ra.published_values->>'shift_template_id'");
    // Any other row count becomes a string of its own, so the step's comparison fails and shows
    // the count.
    if (r.size() != 1) return std::string("rows: ") + std::to_string(r.size());
    std::string stamp = r[0][2].is_null() ? "" : r[0][2].c_str();
    // lastStamp carries over between calls, so "same" or "new" always compares with the state
    // after the previous step.
    std::string out = stamp.empty() ? "draft" : (stamp == lastStamp ? "published (same)" : "published (new)");
    lastStamp = stamp;
    // "+notes" shows only whether notes are present, not their text.
    out += std::string(" draft=") + r[0][0].c_str() + (std::string(r[0][1].c_str()).empty() ? "" : "+notes") +
           " engine=" + r[0][3].c_str();
    // The snapshot code is appended only once a publication has stored one.
    if (!r[0][4].is_null()) out += "/" + std::string(r[0][4].c_str());
    return out;
  };
  // Each step names itself, runs one action and gives the expected state string.
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string want;
  } steps[] = {
      {"new draft", [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22", dayShift_)})); }, "draft draft=DAY engine=none"},
      {"first publication", [&] { EXPECT_EQ(Publish("2026-05-22", "2026-05-22"), 1); },
       "published (new) draft=DAY engine=DAY/DAY"},
      {"publishing again", [&] { EXPECT_EQ(Publish("2026-05-01", "2026-05-31"), 0); },
       "published (same) draft=DAY engine=DAY/DAY"},
      {"identical resubmission", [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22", dayShift_)})); },
       "published (same) draft=DAY engine=DAY/DAY"},
      {"notes only", [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22", dayShift_, false, {}, "swap")})); },
       "draft draft=DAY+notes engine=DAY/DAY"},
      {"other shift", [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22", lateShift_, false, {}, "swap")})); },
       "draft draft=LATE+notes engine=DAY/DAY"},
      {"republication", [&] { EXPECT_EQ(Publish("2026-05-22", "2026-05-22"), 1); },
       "published (new) draft=LATE+notes engine=LATE/LATE"},
      {"generated row keeps the existing one",
       [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22", std::nullopt, true)}, Existing::kKeep)); },
       "published (same) draft=LATE+notes engine=LATE/LATE"},
      {"day off", [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22", std::nullopt, true)})); },
       "draft draft=off engine=LATE/LATE"},
      {"published day off", [&] { EXPECT_EQ(Publish("2026-05-22", "2026-05-22"), 1); },
       "published (new) draft=off engine=off"},
      {"cleared day", [&] { ASSERT_TRUE(Save({Item(emp_, "2026-05-22")})); }, "draft draft=- engine=off"},
  };
  // The steps depend on each other and must run in order; each expected state assumes all the
  // earlier steps.
  for (auto& s : steps) {
    s.run();
    EXPECT_EQ(state(), s.want) << s.what;
  }
  // Saving never queued anything; the day is in the future and has no
  // attendance day, so publishing did not either.
  EXPECT_EQ(Queue(), "");
  // Seven saves ran, including the identical resubmission and the kKeep step that changed nothing,
  // so every SaveAssignments call writes one edit event whether or not the row changed.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'roster.edit'"), 7);
  // The entity id is the range as from_to_to; the month-wide publication that published 0 rows is
  // still audited once.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'roster.publish' AND "
                  "entity_id = '2026-05-01_to_2026-05-31' AND actor_id IS NOT NULL"),
            1);
  // A one-item save is audited under the entity id '1_assignments', so all seven saves match this
  // id.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE entity_id = '1_assignments' AND entity_type = 'roster'"), 7);
}

TEST_F(RosterServiceTest, SnapshotIsTheTemplateAtPublication) {
  ASSERT_TRUE(Save({Item(emp_, "2026-05-22", dayShift_)}));
  Publish("2026-05-22", "2026-05-22");
  // The template changes after publication; the assertions below show the snapshot keeps the
  // values from the moment of publishing.
  MustExec(*pool_, "UPDATE shift_templates SET start_time = '09:00', version = version + 1 WHERE id = $1", dayShift_);
  auto pv = Json::parse(MustExec(*pool_, "SELECT published_values::text FROM roster_assignments")[0][0].c_str());
  EXPECT_EQ(pv["shift_template_id"], dayShift_);
  EXPECT_EQ(pv["is_day_off"], false);
  EXPECT_TRUE(pv["absence_code_id"].is_null());
  // The snapshot stores the time with seconds and keeps the template's version at publication,
  // which is 1 here.
  EXPECT_EQ(pv["shift_snapshot"]["start_time"], "08:00:00");
  EXPECT_EQ(pv["shift_snapshot"]["version"], 1);
  EXPECT_TRUE(pv["shift_snapshot"].contains("valid_from"));
}

TEST_F(RosterServiceTest, SaveChecks) {
  // LATE is made inactive so that it can drive the inactive-template case.
  MustExec(*pool_, "UPDATE shift_templates SET is_active = false WHERE id = $1", lateShift_);
  // Locked and exported periods both block a save, as the cases show; approved and open periods
  // allow it.
  MustExec(*pool_,
           "INSERT INTO periods (name, start_date, end_date, status) VALUES "
           "('March', '2026-03-01', '2026-03-31', 'locked'), ('April', '2026-04-01', '2026-04-30', 'exported'), "
           "('Feb', '2026-02-01', '2026-02-28', 'approved'), ('Jan', '2026-01-01', '2026-01-31', 'open')");
  struct Case {
    const char* name;
    models::RosterAssignment item;
    std::string want;  // empty: saved
  } cases[] = {
      {"no employee", Item("", "2026-05-22", dayShift_), "employee and work date are required"},
      {"nil employee", Item(std::string(rbac::kNilUUID), "2026-05-22"), "employee and work date are required"},
      {"no date",
       [&] {
         auto a = Item(emp_, "2026-05-22");
         // The zero date counts as a missing date, exactly like an empty employee id.
         a.WorkDate = models::kZeroDate;
         return a;
       }(),
       "employee and work date are required"},
      {"shift and day off", Item(emp_, "2026-05-22", dayShift_, true), "choose only one shift, day off, or absence"},
      {"shift and absence", Item(emp_, "2026-05-22", dayShift_, false, sick_),
       "choose only one shift, day off, or absence"},
      {"day off and absence", Item(emp_, "2026-05-22", std::nullopt, true, sick_),
       "choose only one shift, day off, or absence"},
      {"inactive template", Item(emp_, "2026-05-22", lateShift_), "cannot assign an inactive shift template"},
      {"locked period", Item(emp_, "2026-03-31", dayShift_),
       "cannot modify roster for work date 2026-03-31: period is locked"},
      {"exported period", Item(emp_, "2026-04-01", std::nullopt, true),
       "cannot modify roster for work date 2026-04-01: period is locked"},
      {"approved period", Item(emp_, "2026-02-10", dayShift_), ""},
      {"open period", Item(emp_, "2026-01-10", std::nullopt, false, sick_), ""},
      {"nothing chosen", Item(emp_, "2026-05-23", std::nullopt, false, std::nullopt, "training"), ""},
  };
  // Each case is a separate one-item save, so the cases do not affect each other.
  for (const auto& c : cases) {
    auto ok = Save({c.item});
    EXPECT_EQ(ok ? "" : ok.error().text(), c.want) << c.name;
    if (!ok) {
      // Validation refusals come back as plain errors, which carry a message meant for the user.
      EXPECT_EQ(ok.error().kind(), ErrorKind::kPlain) << c.name;
    }
  }
  // Three cases pass (approved, open, nothing chosen); each successful save wrote one row and one
  // audit event.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 3);

  // The first failing item aborts the whole list, audit event included.
  auto ok = Save({Item(emp_, "2026-05-24", dayShift_), Item(emp_, "2026-03-02", dayShift_)});
  // The second item falls in the locked March period.
  ASSERT_FALSE(ok);
  // The valid first item, 05-24, was not kept either.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments WHERE work_date = '2026-05-24'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 3);
  // A template that does not exist is a server failure, not a message.
  ok = Save({Item(emp_, "2026-05-24", "5b1d8f7e-0000-4000-8000-000000000000")});
  ASSERT_FALSE(ok);
  // A template id with no row fails with a non-plain error instead of a user message.
  EXPECT_NE(ok.error().kind(), ErrorKind::kPlain);
}

TEST_F(RosterServiceTest, PublicationScopeLockedPeriodsAndQueue) {
  ASSERT_TRUE(Save({
      Item(emp_, "2026-05-06", dayShift_),           // locked period: neither published nor queued
      Item(emp_, "2026-05-11", dayShift_),           // last week, no attendance day: queued
      Item(emp_, "2026-05-19", dayShift_),           // unlocked attendance day: queued
      Item(emp_, "2026-05-20", std::nullopt, true),  // today, no attendance day: queued
      Item(emp_, "2026-05-21", dayShift_),           // tomorrow, no attendance day: left to the sweep
      Item(emp_, "2026-05-22", dayShift_),           // future day that has an attendance day: queued
      Item(emp2_, "2026-05-12", dayShift_),          // other department
  }));
  // Only 05-19 and 05-22 get attendance days, which is what decides whether the days tomorrow or
  // later are queued.
  for (const char* d : {"2026-05-19", "2026-05-22"}) {
    MustExec(*pool_, "INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, $2, 'scheduled')",
             emp_, std::string(d));
  }
  // The period is locked after the save, so the 05-06 draft exists but cannot be published.
  MustExec(*pool_,
           "INSERT INTO periods (name, start_date, end_date, status) VALUES ('P', '2026-05-01', '2026-05-07', "
           "'locked')");
  // An earlier request of one day is raised, not duplicated.
  MustExec(*pool_,
           "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, processed_seq) "
           "VALUES ($1, '2026-05-19', 4, 4)",
           emp_);

  // Five of the six dept_ rows are in range and unlocked (05-11, 19, 20, 21, 22); the queue takes
  // four of them, leaves out 05-21, and raises 05-19 from dirty_seq 4 to 5.
  EXPECT_EQ(Publish("2026-05-01", "2026-05-31", {dept_}), 5);
  EXPECT_EQ(Queue(),
            "E1 2026-05-11 x1\n"
            "E1 2026-05-19 x5\n"
            "E1 2026-05-20 x1\n"
            "E1 2026-05-22 x1\n");
  // The two drafts still left are 05-06 in the locked period and emp2_'s 05-12, which is outside
  // dept_.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments WHERE published_at IS NULL"), 2);
  // A manager whose scope is empty publishes nothing.
  EXPECT_EQ(Publish("2026-05-01", "2026-05-31", {std::string(rbac::kNilUUID)}), 0);
  // An empty scope covers every department; only E2's row is left to publish, because the 05-06
  // draft stays behind the lock.
  EXPECT_EQ(Publish("2026-05-01", "2026-05-31"), 1);  // the other department's row
  // E2's 05-12 is a past day with no attendance day, so it is queued with a first request, x1.
  EXPECT_EQ(Queue(),
            "E1 2026-05-11 x1\n"
            "E1 2026-05-19 x5\n"
            "E1 2026-05-20 x1\n"
            "E1 2026-05-22 x1\n"
            "E2 2026-05-12 x1\n");
  // The day inside the locked period stays a draft.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments WHERE published_at IS NULL"), 1);
}

TEST_F(RosterServiceTest, GridIsScopedAndOrdered) {
  // A0 sorts before E1, which checks that the grid orders by employee code.
  const std::string emp0 = testing::InsertEmployee(*pool_, dept_, "A0");
  ASSERT_TRUE(Save({Item(emp_, "2026-05-21", dayShift_), Item(emp_, "2026-05-20", std::nullopt, false, sick_),
                    Item(emp0, "2026-05-22", std::nullopt, true), Item(emp2_, "2026-05-20", dayShift_),
                    Item(emp_, "2026-05-28", dayShift_)}));
  // Only 05-21 is published, so just that grid row carries PublishedValues.
  Publish("2026-05-21", "2026-05-21");
  // The range leaves out 05-28 and the dept_ scope leaves out emp2_, which leaves three rows.
  auto grid = Svc().GetRosterGrid({dept_}, Day("2026-05-20"), Day("2026-05-27"));
  ASSERT_TRUE(grid);
  std::string out;
  for (const auto& a : *grid) {
    // Shift code and absence code are joined; a day off has neither, which gives A0's empty code.
    out += a.EmployeeCode + " " + FormatDate(a.WorkDate) + " " + a.ShiftCode + a.AbsenceCode +
           (a.PublishedValues ? " published" : "") + "\n";
  }
  EXPECT_EQ(out, "A0 2026-05-22 \nE1 2026-05-20 SICK\nE1 2026-05-21 DAY published\n");
  // Index 2 is E1's 05-21 row; the name comes from the seed helper.
  EXPECT_EQ((*grid)[2].EmployeeName, "Test E1");
  // With an empty scope every department is shown: on 05-20 that is E1's SICK and E2's DAY.
  auto all = Svc().GetRosterGrid({}, Day("2026-05-20"), Day("2026-05-20"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

// Waits until `n` sessions of this database wait for a lock.
bool WaitForLockWaiters(db::Pool& pool, int n) {
  // Polls up to 500 times, 10 ms apart (about five seconds), counting only sessions of the test
  // database.
  for (int i = 0; i < 500; ++i) {
    auto r = pool.Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    // A failed query is simply retried on the next round.
    if (r && (*r)[0][0].as<int>() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The deactivation of a template as the shift service runs it: the row locked
// for update, then the question whether today's or a later assignment names
// it; answers whether it deactivated.
bool Deactivate(db::Pool& pool, const std::string& shift, std::function<void()> whileLocked = {}) {
  auto tx = pool.Begin();
  EXPECT_TRUE(tx);
  // The row lock conflicts with the shared lock that a save takes on the template, so a save and a
  // deactivation of one template run one after the other.
  EXPECT_TRUE(tx->Exec("SELECT is_active FROM shift_templates WHERE id = $1 FOR UPDATE", shift));
  // The callback runs while the row lock is held, so a test can start a competing save at exactly
  // this point.
  if (whileLocked) whileLocked();
  // The literal date is the service's pinned today; both draft references and published references
  // count as use.
  auto used = tx->Exec(
      "SELECT EXISTS (SELECT 1 FROM roster_assignments WHERE work_date >= '2026-05-20' AND "
      "(shift_template_id::text = $1 OR published_values->>'shift_template_id' = $1))",
      shift);
  EXPECT_TRUE(used) << used.error().text();
  // If the template is in use or the query fails, the function returns false without committing
  // the transaction.
  if (!used || (*used)[0][0].as<bool>()) return false;
  EXPECT_TRUE(tx->Exec("UPDATE shift_templates SET is_active = false WHERE id = $1", shift));
  EXPECT_TRUE(tx->Commit());
  return true;
}

TEST_F(RosterServiceTest, DeactivationFirstRefusesTheSaveThatWaitedForIt) {
  std::future<Status> save;
  EXPECT_TRUE(Deactivate(*pool_, dayShift_, [&] {
    // The save runs on another thread and blocks on the template lock held by the deactivation.
    save = std::async(std::launch::async, [&] { return Save({Item(emp_, "2026-05-25", dayShift_)}); });
    // Once the save is seen waiting, the callback returns; no assignment exists yet, so the
    // deactivation goes ahead and commits, and the save then finds the template inactive.
    EXPECT_TRUE(WaitForLockWaiters(*pool_, 1));
  }));
  auto ok = save.get();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "cannot assign an inactive shift template");
  // The refused save left no row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments"), 0);
}

TEST_F(RosterServiceTest, SaveFirstMakesTheDeactivationWaitAndRefuse) {
  // An empty row for 05-25 is created first so that the holder below has a row to lock.
  ASSERT_TRUE(Save({Item(emp_, "2026-05-25")}));
  // Hold the assignment row so that the save stops after its template check,
  // with the template's shared lock taken.
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder);
  // The lock held on the employee's assignment row is what stops the save partway through.
  ASSERT_TRUE(holder->Exec("SELECT 1 FROM roster_assignments WHERE employee_id = $1 FOR UPDATE", emp_));
  // The save takes the template's shared lock during its check, then waits on the held row.
  auto save = std::async(std::launch::async, [&] { return Save({Item(emp_, "2026-05-25", dayShift_)}); });
  ASSERT_TRUE(WaitForLockWaiters(*pool_, 1));
  // The deactivation's FOR UPDATE now waits for the save's shared lock.
  auto deactivate = std::async(std::launch::async, [&] { return Deactivate(*pool_, dayShift_); });
  ASSERT_TRUE(WaitForLockWaiters(*pool_, 2));  // the deactivation waits for the save
  // Releasing the row lets the save commit, which releases the template; the deactivation then
  // sees 05-25 naming DAY and refuses.
  ASSERT_TRUE(holder->Commit());
  EXPECT_TRUE(save.get());
  EXPECT_FALSE(deactivate.get());
  // Both templates remain active.
  EXPECT_EQ(Count("SELECT count(*) FROM shift_templates WHERE is_active"), 2);
}

TEST_F(RosterServiceTest, PatternSaveReplacesRowsAndChecksTemplates) {
  // Builds weeks×7 rows: day 0 and day 6 off, the other days DAY in week 0 and LATE in every later
  // week.
  auto Pattern = [&](int weeks, std::string start) {
    std::vector<models::RosterPattern> rows;
    for (int w = 0; w < weeks; ++w) {
      for (int d = 0; d < 7; ++d) {
        models::RosterPattern p;
        p.WeekIndex = w;
        p.DayOfWeek = d;
        p.CycleWeeks = weeks;
        p.CycleStart = start;
        if (d == 0 || d == 6) {
          p.IsDayOff = true;
        } else {
          p.ShiftTemplateID = w == 0 ? dayShift_ : lateShift_;
        }
        rows.push_back(p);
      }
    }
    return rows;
  };
  // The first save is one week with no cycle start.
  ASSERT_TRUE(Svc().SaveRosterPatterns(admin_, Pattern(1, ""), emp_));
  // Saving again replaces the employee's rows instead of adding to them, leaving exactly the
  // fourteen new ones.
  ASSERT_TRUE(Svc().SaveRosterPatterns(admin_, Pattern(2, "2026-05-03"), emp_));
  EXPECT_EQ(Count("SELECT count(*) FROM roster_patterns WHERE cycle_weeks = 2 AND cycle_start = '2026-05-03'"), 14);
  // Only the second save has a 14-element new_values, because the first had 7 rows, so this count
  // of 1 is the replacing save alone.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'employee.schedule_pattern.update' AND "
                  "entity_type = 'employee' AND jsonb_array_length(new_values) = 14"),
            1);

  MustExec(*pool_, "UPDATE shift_templates SET is_active = false WHERE id = $1", lateShift_);
  // With LATE inactive the whole pattern is refused; the message differs from the assignment
  // save's wording.
  auto ok = Svc().SaveRosterPatterns(admin_, Pattern(2, "2026-05-03"), emp_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "cannot assign inactive shift");
  // The earlier fourteen rows remain, so a refused save replaced nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_patterns"), 14);  // unchanged
  // Saving patterns writes no assignments; only applying a pattern does that.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments"), 0);
}

TEST_F(RosterServiceTest, ApplyGeneratesDraftsAndLeavesExistingDaysAlone) {
  // Two weeks from Sunday 2026-05-03: week 0 works DAY on weekdays, week 1
  // LATE; weekends off.
  std::vector<models::RosterPattern> rows;
  for (int w = 0; w < 2; ++w) {
    for (int d = 0; d < 7; ++d) {
      models::RosterPattern p;
      p.WeekIndex = w;
      p.DayOfWeek = d;
      p.CycleWeeks = 2;
      p.CycleStart = "2026-05-03";
      if (d == 0 || d == 6) {
        p.IsDayOff = true;
      } else {
        p.ShiftTemplateID = w == 0 ? dayShift_ : lateShift_;
      }
      rows.push_back(p);
    }
  }
  // Applying before any pattern is saved is a plain refusal.
  auto none = Svc().ApplyRosterPattern(admin_, emp_, Day("2026-05-01"), Day("2026-05-31"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "save a recurring pattern first");
  ASSERT_TRUE(Svc().SaveRosterPatterns(admin_, rows, emp_));
  // An empty assignment and a published one are both left alone.
  ASSERT_TRUE(Save({Item(emp_, "2026-05-12", std::nullopt, false, std::nullopt, "training"),
                    Item(emp_, "2026-05-13", std::nullopt, false, sick_)}));
  // Publishing the sick day gives the "published" case that must be left alone as well.
  Publish("2026-05-13", "2026-05-13");

  // The cycle starts on 05-03, so 05-01 and 05-02 are not generated: 05-03..05-17 is 15 days, and
  // 15 − 2 taken days = 13.
  auto created = Svc().ApplyRosterPattern(admin_, emp_, Day("2026-05-01"), Day("2026-05-17"));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, 13);  // 2026-05-03..17 less the two taken days
  std::string out;
  for (const auto& r :
       MustExec(*pool_,
                "SELECT ra.work_date::text, COALESCE(st.code, CASE WHEN ra.is_day_off THEN 'off' ELSE '-' END), "
                "COALESCE(ra.notes, ''), ra.published_at IS NOT NULL FROM roster_assignments ra "
                "LEFT JOIN shift_templates st ON st.id = ra.shift_template_id ORDER BY 1")) {
    // substr(5) drops the year; the "Recurring pattern" note that generated rows carry is hidden,
    // and any other note is shown in brackets.
    out += std::string(r[0].c_str()).substr(5) + " " + r[1].c_str() + (r[3].as<bool>() ? " published" : "") +
           (std::string(r[2].c_str()) == "Recurring pattern" ? "" : std::string(" [") + r[2].c_str() + "]") + "\n";
  }
  EXPECT_EQ(out,
            "05-03 off\n05-04 DAY\n05-05 DAY\n05-06 DAY\n05-07 DAY\n05-08 DAY\n05-09 off\n"
            "05-10 off\n05-11 LATE\n05-12 - [training]\n05-13 - published []\n05-14 LATE\n05-15 LATE\n05-16 off\n"
            "05-17 off\n");
  // Applying again generates nothing new.
  EXPECT_EQ(Svc().ApplyRosterPattern(admin_, emp_, Day("2026-05-01"), Day("2026-05-17")).value_or(-1), 0);

  // The save's checks apply to the whole generated list.
  MustExec(*pool_,
           "INSERT INTO periods (name, start_date, end_date, status) VALUES ('P', '2026-05-24', '2026-05-30', "
           "'locked')");
  // 05-18..05-31 runs into the locked 05-24..05-30, so the whole generated list fails on its first
  // locked date and nothing after 05-17 is written.
  auto locked = Svc().ApplyRosterPattern(admin_, emp_, Day("2026-05-18"), Day("2026-05-31"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "cannot modify roster for work date 2026-05-24: period is locked");
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments WHERE work_date > '2026-05-17'"), 0);
  // 2026-01-01..2027-01-03 counts 365 + 3 = 368 days inclusive, one more than the 367 allowed.
  auto range = Svc().ApplyRosterPattern(admin_, emp_, Day("2026-01-01"), Day("2027-01-03"));
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().text(), "select a range of at most 367 days");
}

TEST_F(RosterServiceTest, ScheduleShowsPatternAndTheNextFortnight) {
  // With nothing saved, both lists serialize as null rather than as empty arrays.
  auto schedule = Svc().GetSchedule(emp_);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(ToJson(*schedule).dump(), R"({"patterns":null,"assignments":null})");

  // Neither row sets a week index, cycle start or cycle weeks, so the values read back below are
  // what the save stores when these are left unset.
  models::RosterPattern p;
  p.DayOfWeek = 3;
  p.ShiftTemplateID = dayShift_;
  models::RosterPattern q;
  q.DayOfWeek = 1;
  q.IsDayOff = true;
  ASSERT_TRUE(Svc().SaveRosterPatterns(admin_, {p, q}, emp_));
  // The window is the database's today to 14 days later.
  MustExec(*pool_,
           "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, absence_code_id) "
           "SELECT $1, current_date + d, CASE WHEN d = 0 THEN $2::uuid END, false, CASE WHEN d = 14 THEN $3::uuid END "
           "FROM unnest(ARRAY[-1, 0, 14, 15]) AS d",
           emp_, dayShift_, sick_);
  // Every row is published, so only the date window decides which rows are shown.
  MustExec(*pool_, "UPDATE roster_assignments SET published_at = now()");
  // Offsets 0 and 14 fall inside the window and −1 and 15 do not, which leaves two assignments.
  schedule = Svc().GetSchedule(emp_);
  ASSERT_TRUE(schedule);
  ASSERT_EQ(schedule->Patterns.size(), 2u);
  // Patterns come back ordered by day of week, so q (day 1) comes before p (day 3).
  EXPECT_EQ(schedule->Patterns[0].DayOfWeek, 1);
  EXPECT_EQ(schedule->Patterns[1].ShiftCode, "DAY");
  // The unset cycle start reads back as 2026-01-04 and the unset cycle weeks as 1.
  EXPECT_EQ(schedule->Patterns[1].CycleStart, "2026-01-04");
  EXPECT_EQ(schedule->Patterns[1].CycleWeeks, 1);
  ASSERT_EQ(schedule->Assignments.size(), 2u);
  // Offset 0 carries DAY and offset 14 carries SICK, in date order.
  EXPECT_EQ(schedule->Assignments[0].ShiftName, "DAY");
  EXPECT_EQ(schedule->Assignments[1].AbsenceCode, "SICK");
  // The employee-facing JSON drops the published values and the employee code but keeps the
  // publication stamp.
  const Json first = models::ToJson(schedule->Assignments[0]);
  EXPECT_FALSE(first.contains("published_values"));
  EXPECT_FALSE(first.contains("employee_code"));
  EXPECT_TRUE(first.contains("published_at"));
}

}  // namespace
}  // namespace kestrelon::roster
