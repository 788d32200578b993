// The attendance worker and the day rebuild transaction on a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "attendance/worker/worker.h"
#include "db/locks.h"
#include "log/log.h"
#include "recalc/recalc.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::attendance {
namespace {

using testing::At;
using testing::MustExec;
using namespace std::chrono_literals;

// Site zone America/Jamaica: UTC-5 all year, so 08:00 local is 13:00Z.
class WorkerTest : public ::testing::Test {
 protected:
  // One database serves every test in the suite; SetUp empties the listed tables before each test
  // instead of creating a new database.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("attendance_worker")); }
  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // Tables left out of this list, such as the policy, holiday, overtime rule and settings
    // tables, keep their rows from test to test. That is why the tests that change them undo the
    // change themselves.
    testing::ResetTables(
        *pool_, {"attendance_sessions", "attendance_exceptions", "attendance_adjustments", "attendance_days",
                 "attendance_recalc_requests", "overtime_flags", "periods", "roster_assignments", "punch_events",
                 "shift_templates", "employees", "departments", "users", "device_poll_outages", "devices"});
    // The worker computes local dates and times in this zone, so 08:00 local is 13:00Z. A test may
    // assign zone_ again before calling MakeWorker, as the daylight-saving test does.
    zone_ = *Zone::Load("America/Jamaica");
    // The clock starts at 18:00 local on 4 May, after the 08:00-16:00 shift has ended. It is kept
    // in a shared atomic so that the worker's clock sees every SetNow made after the worker was
    // built.
    now_ = std::make_shared<std::atomic<int64_t>>(At("2026-05-04T23:00:00Z").time_since_epoch().count());
    dept_ = testing::InsertDepartment(*pool_, "OPS");
    emp_ = testing::InsertEmployee(*pool_, dept_, "E1");
    shift_ = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
    user_ = testing::InsertUser(*pool_, {.username = "sup", .full_name = "Sup"});
  }
  Worker MakeWorker(std::shared_ptr<db::Pool> pool = nullptr) {
    // The lambda captures the shared_ptr, not the fixture, and loads the value on every call, so a
    // worker always reads the current test time. Without a pool argument the worker uses the
    // fixture's pool; the two-worker test passes a second pool.
    auto now = now_;
    return Worker(pool ? pool : pool_, Engine(), zone_, [now] { return Instant(Nanos(now->load())); });
  }
  void SetNow(std::string_view t) { now_->store(At(t).time_since_epoch().count()); }
  // Writes straight into punch_events as a clock punch and skips raw punch compilation, so the
  // test must queue the day itself with Request.
  void Punch(const std::string& emp, std::string_view t, const char* dir) {
    MustExec(*pool_,
             "INSERT INTO punch_events (employee_id, punch_time, direction, source) VALUES ($1, $2, $3, 'clock')", emp,
             std::string(t), dir);
  }
  // Each call runs recalc::Request in its own committed transaction, so the day's dirty_seq rises
  // by times. Three calls on a new day leave dirty_seq at 3.
  void Request(const std::string& emp, const std::string& date, int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto tx = pool_->Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(recalc::Request(*tx, emp, testing::Day(date)));
      ASSERT_TRUE(tx->Commit());
    }
  }
  // Columns by index: 0 status, 1 worked minutes, 2 late minutes, 3 locked, 4 the shift snapshot
  // as JSON text, 5 the day id that Adjust needs.
  pqxx::row Day(const std::string& emp, const std::string& date) {
    auto r = MustExec(*pool_,
                      "SELECT day_status, worked_minutes, late_minutes, locked, shift_snapshot::text, id::text "
                      "FROM attendance_days WHERE employee_id = $1 AND work_date = $2",
                      emp, date);
    EXPECT_EQ(r.size(), 1u) << "no day " << date;
    return r[0];
  }
  // An empty result means the code was never raised for that day, and the tests compare it against
  // an empty string.
  std::string ExceptionStatus(const std::string& emp, const std::string& date, const std::string& code) {
    auto r = MustExec(*pool_,
                      "SELECT status FROM attendance_exceptions WHERE employee_id = $1 AND work_date = $2 AND "
                      "exception_code = $3",
                      emp, date, code);
    return r.empty() ? "" : r[0][0].c_str();
  }
  // First the number of requests made for the day, then the highest sequence a completed rebuild
  // has recorded. The day is pending while the first is larger than the second.
  std::pair<int64_t, int64_t> Seq(const std::string& emp, const std::string& date) {
    auto r = MustExec(*pool_,
                      "SELECT dirty_seq, processed_seq FROM attendance_recalc_requests WHERE employee_id = $1 AND "
                      "work_date = $2",
                      emp, date);
    return {r[0][0].as<int64_t>(), r[0][1].as<int64_t>()};
  }
  // Each correction is inserted already applied, so the next rebuild reads it. The payload goes
  // through a jsonb cast, so it must be valid JSON even where its shape is wrong for the
  // adjustment type.
  void Adjust(const std::string& day_id, const std::string& date, const std::string& kind, const std::string& payload) {
    MustExec(*pool_,
             "INSERT INTO attendance_adjustments (attendance_day_id, employee_id, work_date, adjustment_type, "
             "adjustment_payload, reason_code, reason_text, status, created_by) VALUES ($1, $2, $3, $4, $5::jsonb, "
             "'FIX', 'test', 'applied', $6)",
             day_id, emp_, date, kind, payload, user_);
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  // Starts as UTC and is set to the site zone in every SetUp.
  Zone zone_ = Zone::UTC();
  std::shared_ptr<std::atomic<int64_t>> now_;
  std::string dept_, emp_, shift_, user_;
};
std::string* WorkerTest::url_ = nullptr;

TEST_F(WorkerTest, QueuedDayIsRebuiltOnceAndCompleted) {
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  // In at 07:58 local and out at 16:02 local is 8 hours 4 minutes, which is the 484 worked minutes
  // checked below.
  Punch(emp_, "2026-05-04T12:58:00Z", "in");
  Punch(emp_, "2026-05-04T21:02:00Z", "out");
  // Three requests come before one rebuild. That single rebuild must complete all three, leaving
  // dirty_seq and processed_seq both at 3.
  Request(emp_, "2026-05-04", 3);
  MakeWorker().processPendingRequests();
  auto day = Day(emp_, "2026-05-04");
  EXPECT_STREQ(day[0].c_str(), "present");
  EXPECT_EQ(day[1].as<int>(), 484);
  auto snap = Json::parse(day[4].c_str());
  EXPECT_EQ(snap["code"], "DAY");
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{3}, int64_t{3}));
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_sessions")[0][0].as<int>(), 1);

  // Rebuilding unchanged inputs leaves the same day and sessions.
  Request(emp_, "2026-05-04");
  // A fourth rebuild over the same punches must replace the day's session, not add a second one.
  MakeWorker().processPendingRequests();
  EXPECT_EQ(Day(emp_, "2026-05-04")[1].as<int>(), 484);
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_sessions")[0][0].as<int>(), 1);
}

TEST_F(WorkerTest, RequestDuringRebuildKeepsDayPendingAndCompletionIsGuarded) {
  Request(emp_, "2026-05-04");
  Request(emp_, "2026-05-04");  // arrives after the rebuild below read dirty_seq 1
  Worker w = MakeWorker();
  // The third argument is the dirty_seq the rebuild read. Completing with 1 while dirty_seq is 2
  // leaves the day pending.
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 1));
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{2}, int64_t{1}));
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 2));
  // A rebuild that finishes last with an older sequence still succeeds, but processed_seq only
  // ever rises.
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 1)) << "a slower rebuild";
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{2}, int64_t{2})) << "never lowered";
}

TEST_F(WorkerTest, OneTickTakesTheFiftyOldest) {
  std::vector<std::string> emps;
  for (int i = 0; i < 120; ++i) {
    auto e = testing::InsertEmployee(*pool_, dept_, "Q" + std::to_string(i));
    // requested_at is 1000 - i seconds ago, so employee 0 has the oldest request and employee 119
    // the newest.
    MustExec(*pool_,
             "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at) "
             "VALUES ($1, '2026-05-01', 1, now() - make_interval(secs => $2))",
             e, 1000 - i);
    emps.push_back(e);
  }
  // One processPendingRequests call takes a single claim. The counts below show that the claim
  // covers the 50 oldest requests, emps[0] to emps[49].
  MakeWorker().processPendingRequests();
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_days")[0][0].as<int>(), 50);
  EXPECT_EQ(Seq(emps[49], "2026-05-01").second, 1);
  EXPECT_EQ(Seq(emps[50], "2026-05-01").second, 0);
}

TEST_F(WorkerTest, LockedPeriodFreezesDays) {
  // April is exported, and the checks below show that an exported period locks its days.
  MustExec(*pool_,
           "INSERT INTO periods (name, start_date, end_date, status) VALUES ('P', '2026-04-01', '2026-04-30', "
           "'exported')");
  Request(emp_, "2026-04-10");
  MakeWorker().processPendingRequests();
  // With no roster or punches the April day is still written, as a stub with status locked and the
  // locked flag set, and its request completes.
  auto stub = Day(emp_, "2026-04-10");
  EXPECT_STREQ(stub[0].c_str(), "locked");
  EXPECT_TRUE(stub[3].as<bool>());
  EXPECT_EQ(ExceptionStatus(emp_, "2026-04-10", "LOCKED_PERIOD_CHANGE"), "open");
  EXPECT_EQ(Seq(emp_, "2026-04-10").second, 1);

  // A locked day whose figures would not change gets nothing but the request update.
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  Punch(emp_, "2026-05-04T12:58:00Z", "in");
  Punch(emp_, "2026-05-04T21:02:00Z", "out");
  Request(emp_, "2026-05-04");
  MakeWorker().processPendingRequests();
  // Locks the built 4 May day by hand. The next rebuild reads the same punches and so finds
  // figures equal to the stored ones.
  MustExec(*pool_, "UPDATE attendance_days SET locked = true WHERE work_date = '2026-05-04'");
  Request(emp_, "2026-05-04");
  MakeWorker().processPendingRequests();
  EXPECT_EQ(ExceptionStatus(emp_, "2026-05-04", "LOCKED_PERIOD_CHANGE"), "");
  EXPECT_EQ(Seq(emp_, "2026-05-04").second, 2);
  // A new punch changes the figures: reported, the stored day kept.
  Punch(emp_, "2026-05-04T22:30:00Z", "in");
  Request(emp_, "2026-05-04");
  MakeWorker().processPendingRequests();
  EXPECT_EQ(ExceptionStatus(emp_, "2026-05-04", "LOCKED_PERIOD_CHANGE"), "open");
  EXPECT_STREQ(Day(emp_, "2026-05-04")[0].c_str(), "present");
  // There is exactly one exception on 4 May, because the earlier unchanged rebuild raised none.
  EXPECT_EQ(
      MustExec(*pool_, "SELECT count(*) FROM attendance_exceptions WHERE work_date = '2026-05-04'")[0][0].as<int>(), 1);
}

TEST_F(WorkerTest, ExceptionLifeCycle) {
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  Punch(emp_, "2026-05-04T13:30:00Z", "in");  // 08:30, late
  Punch(emp_, "2026-05-04T21:00:00Z", "out");
  Worker w = MakeWorker();
  // RebuildDay is called directly, without a queued request, and still builds the day.
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 1));
  EXPECT_STREQ(Day(emp_, "2026-05-04")[0].c_str(), "late");
  EXPECT_EQ(ExceptionStatus(emp_, "2026-05-04", "LATE_IN"), "open");

  // A status set by a person, here resolved, survives a rebuild that raises the same code again.
  MustExec(*pool_, "UPDATE attendance_exceptions SET status = 'resolved' WHERE exception_code = 'LATE_IN'");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 2));
  EXPECT_EQ(ExceptionStatus(emp_, "2026-05-04", "LATE_IN"), "resolved");

  // An auto_cleared exception that a rebuild raises again goes back to open.
  MustExec(*pool_, "UPDATE attendance_exceptions SET status = 'auto_cleared' WHERE exception_code = 'LATE_IN'");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 3));
  EXPECT_EQ(ExceptionStatus(emp_, "2026-05-04", "LATE_IN"), "open");

  // The late punch voided: LATE_IN is no longer raised and is auto-cleared.
  const std::string day_id = Day(emp_, "2026-05-04")[5].c_str();
  const std::string late = MustExec(*pool_,
                                    "SELECT id::text FROM punch_events WHERE punch_time = "
                                    "'2026-05-04T13:30:00Z'")[0][0]
                               .c_str();
  // void_punch names the stored punch by its id. An add_punch time without an offset is read as
  // site-zone time, so 07:59 falls before the 08:00 start.
  Adjust(day_id, "2026-05-04", "void_punch", R"({"punch_id":")" + late + "\"}");
  Adjust(day_id, "2026-05-04", "add_punch", R"({"time":"2026-05-04T07:59"})");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2026-05-04"), 4));
  // The rebuild no longer raises LATE_IN, so the open exception becomes auto_cleared and is not
  // deleted.
  EXPECT_EQ(ExceptionStatus(emp_, "2026-05-04", "LATE_IN"), "auto_cleared");
  EXPECT_STREQ(Day(emp_, "2026-05-04")[0].c_str(), "present");
}

TEST_F(WorkerTest, CorrectionsAddVoidAndOverride) {
  testing::PublishRoster(*pool_, emp_, "2024-03-05", shift_);
  Worker w = MakeWorker();
  // This is 10:00 local on the shift's day. The first rebuild only creates the day, so that
  // corrections can name its id.
  SetNow("2024-03-05T15:00:00Z");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2024-03-05"), 1));
  const std::string day_id = Day(emp_, "2024-03-05")[5].c_str();

  // An added punch in the site zone; the day pairs positionally.
  Adjust(day_id, "2024-03-05", "add_punch", R"({"time":"2024-03-05 08:03"})");
  // An explicit offset is honoured: 16:00 at -05:00 is 21:00Z. Together with the 08:03 entry this
  // gives 08:03-16:00, which is 477 minutes.
  Adjust(day_id, "2024-03-05", "add_punch", R"({"time":"2024-03-05T16:00:00-05:00"})");
  // An unreadable time does not fail the rebuild, and the single session below shows that it adds
  // no punch.
  Adjust(day_id, "2024-03-05", "add_punch", R"({"time":"not a time"})");
  // The clock moves to the next day, so the day is no longer in progress when it is rebuilt.
  SetNow("2024-03-06T12:00:00Z");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2024-03-05"), 2));
  auto sessions =
      MustExec(*pool_, "SELECT in_time, out_time FROM attendance_sessions WHERE attendance_day_id = $1", day_id);
  ASSERT_EQ(sessions.size(), 1u);
  // 08:03 in site time is 13:03Z.
  EXPECT_EQ(FormatRFC3339(db::GetTime(sessions[0][0])), "2024-03-05T13:03:00Z");
  EXPECT_EQ(Day(emp_, "2024-03-05")[1].as<int>(), 477);

  // Voiding an added punch by its correction's id.
  const std::string added = MustExec(*pool_,
                                     "SELECT id::text FROM attendance_adjustments WHERE adjustment_payload->>"
                                     "'time' = '2024-03-05T16:00:00-05:00'")[0][0]
                                .c_str();
  // An added punch has no punch_events row, so void_punch names it by the id of its adjustment.
  Adjust(day_id, "2024-03-05", "void_punch", R"({"punch_id":")" + added + "\"}");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2024-03-05"), 3));
  // With the out punch voided, only the 08:03 entry is left, as an open session.
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_sessions WHERE out_time IS NOT NULL")[0][0].as<int>(), 0);

  // An override uses the template as it stands now, not the published snapshot.
  MustExec(*pool_, "UPDATE shift_templates SET start_time = '10:00', end_time = '18:00' WHERE id = $1", shift_);
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2024-03-05"), 4));
  // A plain rebuild still reads the snapshot taken at publication, which starts at 08:00.
  EXPECT_EQ(Json::parse(Day(emp_, "2024-03-05")[4].c_str())["start_time"], "08:00:00");
  Adjust(day_id, "2024-03-05", "override_shift", R"({"shift_template_id":")" + shift_ + "\"}");
  ASSERT_TRUE(w.RebuildDay(emp_, testing::Day("2024-03-05"), 5));
  const auto used = Json::parse(Day(emp_, "2024-03-05")[4].c_str());
  EXPECT_EQ(used["start_time"], "10:00:00");
  // Of the template row the day records only what the rebuild reads.
  EXPECT_EQ(used["code"], "DAY");
  // Template fields that the rebuild does not read keep zero values: empty text, false and the
  // zero timestamp.
  EXPECT_EQ(used["color"], "");
  EXPECT_EQ(used["is_active"], false);
  EXPECT_EQ(used["valid_from"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(used["created_at"], "0001-01-01T00:00:00Z");
}

TEST_F(WorkerTest, TerminationSetsPunchesAside) {
  // The fourth argument is a date, 10 May, and the results below treat it as the employee's last
  // day.
  const auto gone = testing::InsertEmployee(*pool_, dept_, "T1", "2026-05-10");
  testing::PublishRoster(*pool_, gone, "2026-05-10", shift_);
  testing::PublishRoster(*pool_, gone, "2026-05-11", shift_);
  Punch(gone, "2026-05-10T13:00:00Z", "in");
  Punch(gone, "2026-05-10T21:00:00Z", "out");
  // A lone entry on 11 May: that day comes out absent and the punch is set aside under
  // PUNCH_AFTER_TERMINATION, while 10 May keeps its pair.
  Punch(gone, "2026-05-11T13:00:00Z", "in");
  // Noon UTC on 12 May, after both days.
  SetNow("2026-05-12T12:00:00Z");
  Worker w = MakeWorker();
  ASSERT_TRUE(w.RebuildDay(gone, testing::Day("2026-05-10"), 1));
  ASSERT_TRUE(w.RebuildDay(gone, testing::Day("2026-05-11"), 1));
  EXPECT_STREQ(Day(gone, "2026-05-10")[0].c_str(), "present");
  EXPECT_STREQ(Day(gone, "2026-05-11")[0].c_str(), "absent");
  EXPECT_EQ(ExceptionStatus(gone, "2026-05-11", "PUNCH_AFTER_TERMINATION"), "open");
  EXPECT_EQ(ExceptionStatus(gone, "2026-05-10", "PUNCH_AFTER_TERMINATION"), "");
}

TEST_F(WorkerTest, FailedRebuildLeavesNothing) {
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  Request(emp_, "2026-05-04");
  Worker w = MakeWorker();
  // There are no punches yet. At 18:00 local the day is built as open, and the request completes
  // with sequence 1.
  w.processPendingRequests();
  const std::string day_id = Day(emp_, "2026-05-04")[5].c_str();
  Punch(emp_, "2026-05-04T12:58:00Z", "in");
  // A JSON array is valid jsonb but not a usable note payload, so reading it fails the rebuild.
  Adjust(day_id, "2026-05-04", "add_note", "[1, 2]");
  Request(emp_, "2026-05-04");
  // The rebuild fails as a whole. The stored day keeps the open status it had before the punch,
  // and processed_seq stays at 1.
  auto err = w.RebuildDay(emp_, testing::Day("2026-05-04"), 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text().rfind("adjustment ", 0), 0u) << err.error().text();
  EXPECT_NE(err.error().text().find(" payload: "), std::string::npos);
  EXPECT_STREQ(Day(emp_, "2026-05-04")[0].c_str(), "open") << "the earlier figures stay";
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{2}, int64_t{1}));

  // An employee id with no row fails before anything is written.
  auto missing = w.RebuildDay("00000000-0000-4000-8000-000000000000", testing::Day("2026-05-04"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "load employee: no rows in result set");
}

TEST_F(WorkerTest, ShiftSegmentsThatDoNotDecodeFailTheShiftLoad) {
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  struct Case {
    const char* segments;
    const char* error;  // empty: the rebuild succeeds
  } cases[] = {
      {R"([{"start":"08:00","end":"12:00"},{"start":"13:00","end":"16:00"}])", ""},
      {"null", ""},
      {R"("08:00-12:00")", "load shift: segments: expected a list"},
      {R"([{"start":"08:00","end":"12:00"}, 7])", "load shift: segments: expected a JSON object"},
      {R"([{"start":8,"end":"12:00"}])", "load shift: segments: invalid value for start: expected a text"},
  };
  // Each case makes one request and rebuilds with the next sequence, so dirty_seq equals seq on
  // every pass.
  int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    // Each case stores its segments value. A list of start-end objects and JSON null both load;
    // the other shapes fail with the text given.
    MustExec(*pool_, "UPDATE shift_templates SET shift_type = 'split', segments = $2::jsonb WHERE id = $1", shift_,
             std::string(c.segments));
    Request(emp_, "2026-05-04");
    auto ok = MakeWorker().RebuildDay(emp_, testing::Day("2026-05-04"), ++seq);
    // An empty error text marks a case that must succeed.
    if (*c.error == 0) {
      EXPECT_TRUE(ok) << ok.error().text();
      EXPECT_EQ(Seq(emp_, "2026-05-04").second, seq);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), c.error);
      // A failed rebuild records nothing, so processed_seq stays below the sequence just tried.
      EXPECT_LT(Seq(emp_, "2026-05-04").second, seq) << "the request stays pending";
    }
  }
}

// Overnight shifts: a night shift's second half belongs to the night's work
// date. Friday 8 May 2026, shift 22:00-06:00 (allowances 120/240 minutes), in
// the site zone UTC-5: in 21:55, out for a break 02:00, in 02:30, out 06:03.
class OvernightTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // 22:00 to 06:00 local, crossing midnight.
    night_ = testing::InsertShift(*pool_, "NIGHT", "22:00", "06:00");
    device_ = testing::InsertDevice(*pool_, "Gate");
    // Maps clock user 77 to the employee from 1 January, so the raw punches below compile into
    // that employee's punch_events.
    testing::InsertMapping(*pool_, "77", emp_, std::nullopt, "2026-01-01");
    // Noon local on Sunday 10 May, after the Friday night and the Saturday have both passed.
    SetNow("2026-05-10T17:00:00Z");
  }
  // Type 0 is an entry and type 1 an exit, as the times used in the tests show.
  void Clock(std::string_view utc, int type) { testing::InsertRawPunch(*pool_, device_, "77", At(utc), type); }
  // Compilation and rebuilds, as the worker's ticks run them, until the queue is empty.
  void Work(Worker& w) {
    // Five ticks give compilation time to queue the days and give the rebuilds time to finish
    // them. The assertion fails the test if any request is still pending.
    for (int i = 0; i < 5; ++i) w.Tick();
    ASSERT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq")[0][0]
                  .as<int>(),
              0);
  }
  // "status worked [CODE ...]" of a day, its open exceptions in code order.
  std::string Summary(const std::string& date) {
    auto day = Day(emp_, date);
    // Status and worked minutes, then each open exception code.
    std::string out = std::string(day[0].c_str()) + " " + day[1].c_str();
    auto ex = MustExec(*pool_,
                       "SELECT exception_code FROM attendance_exceptions WHERE employee_id = $1 AND work_date = $2 "
                       "AND status = 'open' ORDER BY exception_code",
                       emp_, date);
    for (const auto& r : ex) out += std::string(" ") + r[0].c_str();
    return out;
  }
  std::string Sessions(const std::string& date) {
    auto rows = MustExec(*pool_,
                         "SELECT s.in_time, s.out_time, s.worked_minutes FROM attendance_sessions s JOIN "
                         "attendance_days d ON d.id = s.attendance_day_id WHERE d.employee_id = $1 AND "
                         "d.work_date = $2 ORDER BY s.session_seq",
                         emp_, date);
    std::string out;
    for (const auto& r : rows) {
      // Each session appears as in-out plus worked minutes; a session with no exit shows open.
      out += (out.empty() ? "" : ", ") + FormatRFC3339(db::GetTime(r[0])) + "-" +
             (r[1].is_null() ? std::string("open") : FormatRFC3339(db::GetTime(r[1]))) + " " + r[2].c_str();
    }
    return out;
  }
  std::string night_, device_;
};

TEST_F(OvernightTest, TheNightsSecondHalfCountsOnItsOwnDateOnly) {
  // Saturday unrostered, or a rostered day off; the exit delivered late by
  // the clock, after Friday was first rebuilt.
  for (bool day_off : {false, true}) {
    SCOPED_TRACE(day_off ? "Saturday a day off" : "Saturday unrostered");
    // The loop runs twice on one fixture, so the second pass starts from empty punch, roster and
    // day tables, raw punches included.
    MustExec(*pool_,
             "TRUNCATE attendance_sessions, attendance_exceptions, attendance_days, attendance_recalc_requests, "
             "overtime_flags, roster_assignments, punch_events, clock_raw_punch_state, clock_raw_punches CASCADE");
    testing::PublishRoster(*pool_, emp_, "2026-05-08", night_);
    // The trailing true publishes 9 May as a day off with no shift.
    if (day_off) testing::PublishRoster(*pool_, emp_, "2026-05-09", std::nullopt, true);
    Worker w = MakeWorker();
    Clock("2026-05-09T02:55:00Z", 0);
    Clock("2026-05-09T07:00:00Z", 1);
    Clock("2026-05-09T07:30:00Z", 0);
    Work(w);
    // 21:55 to 02:00 local is 245 minutes, and the 02:30 entry has no exit yet.
    EXPECT_EQ(Summary("2026-05-08"), "incomplete 245 MISSED_OUT") << "the exit is not in yet";
    Clock("2026-05-09T11:03:00Z", 1);
    Work(w);
    // 245 plus 02:30-06:03 (213 minutes) is 458, under the 480 of an 8-hour shift, hence
    // SHORT_DAY.
    EXPECT_EQ(Summary("2026-05-08"), "present 458 SHORT_DAY");
    EXPECT_EQ(Sessions("2026-05-08"),
              "2026-05-09T02:55:00Z-2026-05-09T07:00:00Z 245, 2026-05-09T07:30:00Z-2026-05-09T11:03:00Z 213");
    // Saturday gets no session from the night and no worked minutes.
    EXPECT_EQ(Summary("2026-05-09"), day_off ? "day_off 0" : "scheduled 0");
    EXPECT_EQ(Sessions("2026-05-09"), "");
  }
}

TEST_F(OvernightTest, TheWeeksOvertimeCountsTheNightOnce) {
  // The weekly threshold is 400 minutes, with blocks from 1 minute, so the night's 458 minutes go
  // over it by 58.
  MustExec(*pool_,
           "INSERT INTO overtime_rules (name, scope_type, rule_type, weekly_threshold_mins, min_block_mins, "
           "export_category_code, requires_approval, valid_from) VALUES ('Weekly', 'global', 'weekly', 400, 1, 'OT', "
           "false, '2026-01-01')");
  testing::PublishRoster(*pool_, emp_, "2026-05-08", night_);
  Worker w = MakeWorker();
  Clock("2026-05-09T02:55:00Z", 0);
  Clock("2026-05-09T07:00:00Z", 1);
  Clock("2026-05-09T07:30:00Z", 0);
  Clock("2026-05-09T11:03:00Z", 1);
  Work(w);
  auto flags = MustExec(*pool_,
                        "SELECT work_date::text || ' ' || category_code || ' ' || flagged_minutes || ' ' || status "
                        "FROM overtime_flags ORDER BY work_date");
  // overtime_rules is not reset by SetUp, so the rule is removed before any assertion can stop the
  // test.
  MustExec(*pool_, "TRUNCATE overtime_flags, overtime_rules");
  ASSERT_EQ(flags.size(), 1u);
  // One row, on Friday: the night's minutes count toward the week once, and not again on Saturday.
  EXPECT_STREQ(flags[0][0].c_str(), "2026-05-08 WEEKLY 58 auto_approved");
}

TEST_F(OvernightTest, ShiftDaysKeepTheirWindows) {
  // A night followed by a rostered night: each night counts its own punches.
  testing::PublishRoster(*pool_, emp_, "2026-05-08", night_);
  testing::PublishRoster(*pool_, emp_, "2026-05-09", night_);
  Worker w = MakeWorker();
  Clock("2026-05-09T02:55:00Z", 0);  // Fri 21:55
  Clock("2026-05-09T11:03:00Z", 1);  // Sat 06:03
  Clock("2026-05-10T02:58:00Z", 0);  // Sat 21:58
  Clock("2026-05-10T11:01:00Z", 1);  // Sun 06:01
  Work(w);
  // 21:55 to 06:03 is 488 minutes, all on Friday.
  EXPECT_EQ(Sessions("2026-05-08"), "2026-05-09T02:55:00Z-2026-05-09T11:03:00Z 488");
  EXPECT_EQ(Sessions("2026-05-09"), "2026-05-10T02:58:00Z-2026-05-10T11:01:00Z 483");

  // A night before a day shift whose early-in window reaches back over the
  // night's exit: where the windows overlap, both days see the punches.
  const auto day7 = testing::InsertShift(*pool_, "D7", "07:00", "15:00");
  // Publishes Saturday again with a 07:00-15:00 day shift in place of the night.
  testing::PublishRoster(*pool_, emp_, "2026-05-09", day7);
  Clock("2026-05-09T11:50:00Z", 0);  // Sat 06:50
  Clock("2026-05-09T20:02:00Z", 1);  // Sat 15:02
  // Requests Saturday so that its rebuild reads the new roster.
  Request(emp_, "2026-05-09");
  Work(w);
  // 06:50 lies inside Friday's late-out allowance (06:00 plus 240 minutes), so Friday gains an
  // open session from it.
  EXPECT_EQ(Sessions("2026-05-08"), "2026-05-09T02:55:00Z-2026-05-09T11:03:00Z 488, 2026-05-09T11:50:00Z-open 0")
      << "the day's entry lies in the night's late-out allowance too";
  // 06:50 to 15:02 is 492 minutes.
  EXPECT_EQ(Sessions("2026-05-09"), "2026-05-09T11:50:00Z-2026-05-09T20:02:00Z 492");
  // Saturday's early-in window (07:00 less 120 minutes) reaches back to 06:03. So the night's exit
  // is the first punch Saturday sees, and it has no entry.
  EXPECT_EQ(Summary("2026-05-09"), "incomplete 492 MISSED_IN") << "the night's exit opens the day";
}

TEST_F(OvernightTest, ACorrectionCountsOnTheDateItNames) {
  testing::PublishRoster(*pool_, emp_, "2026-05-08", night_);
  Worker w = MakeWorker();
  Clock("2026-05-09T02:55:00Z", 0);
  Clock("2026-05-09T11:03:00Z", 1);
  Work(w);
  const std::string saturday = Day(emp_, "2026-05-09")[5].c_str();
  // 02:15 on Saturday lies inside Friday's window, but the correction names
  // Saturday.
  Adjust(saturday, "2026-05-09", "add_punch", R"({"time":"2026-05-09T02:15"})");
  Request(emp_, "2026-05-09");
  Request(emp_, "2026-05-08");
  Work(w);
  // 02:15 local is 07:15Z. It lands on Saturday alone, as an open session.
  EXPECT_EQ(Sessions("2026-05-09"), "2026-05-09T07:15:00Z-open 0");
  // Friday keeps its 488 minutes, because the correction is not read into Friday's window.
  EXPECT_EQ(Sessions("2026-05-08"), "2026-05-09T02:55:00Z-2026-05-09T11:03:00Z 488");
}

TEST_F(OvernightTest, AnUnreadablePreviousDayIsQueuedAndNamed) {
  // Friday's shift cannot be read: compilation still succeeds and queues
  // Friday for its rebuild to report; Saturday cannot tell which punches are
  // Friday's and fails naming the previous day.
  testing::PublishRoster(*pool_, emp_, "2026-05-08", night_);
  // Stores a JSON string where a list is expected, so every load of this shift fails.
  MustExec(*pool_, "UPDATE shift_templates SET segments = '\"x\"'::jsonb WHERE id = $1", night_);
  Clock("2026-05-09T11:03:00Z", 1);
  Worker w = MakeWorker();
  // A single tick compiles the exit punch and queues both dates, but neither rebuild succeeds.
  w.Tick();
  EXPECT_EQ(Seq(emp_, "2026-05-08").second, 0) << "queued, and failing";
  EXPECT_EQ(Seq(emp_, "2026-05-09").second, 0);
  auto saturday = w.RebuildDay(emp_, testing::Day("2026-05-09"), 1);
  ASSERT_FALSE(saturday);
  // Saturday's rebuild loads Friday's shift to tell which punches belong to the night, so its
  // error carries the previous-day prefix.
  EXPECT_EQ(saturday.error().text(), "load previous day: load shift: segments: expected a list");
  auto friday = w.RebuildDay(emp_, testing::Day("2026-05-08"), 1);
  ASSERT_FALSE(friday);
  EXPECT_EQ(friday.error().text(), "load shift: segments: expected a list");
}

TEST_F(OvernightTest, DaylightSavingUsesTheRebuildsWindow) {
  // New York moves to daylight time at 02:00 on Sunday 8 March 2026: the
  // Saturday night 22:00 EST - 06:00 EDT ends at 10:00 UTC, its window at
  // 14:00 UTC (10:00 EDT).
  zone_ = *Zone::Load("America/New_York");
  testing::PublishRoster(*pool_, emp_, "2026-03-07", night_);
  SetNow("2026-03-09T17:00:00Z");
  Worker w = MakeWorker();
  Clock("2026-03-08T02:55:00Z", 0);  // Sat 21:55 EST
  Clock("2026-03-08T13:55:00Z", 1);  // Sun 09:55 EDT: inside the window
  Clock("2026-03-08T14:05:00Z", 0);  // Sun 10:05 EDT: after it
  Work(w);
  // 02:55Z to 13:55Z is 660 minutes, eleven hours on the clock across the change. 13:55Z falls
  // before 14:00Z, the end of the window.
  EXPECT_EQ(Sessions("2026-03-07"), "2026-03-08T02:55:00Z-2026-03-08T13:55:00Z 660");
  // 14:05Z is 10:05 EDT, past the window, so it opens Sunday instead.
  EXPECT_EQ(Sessions("2026-03-08"), "2026-03-08T14:05:00Z-open 0");
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink captures this, so the capture must outlive every log line written through it. The
  // destructor removes the sink.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      // Every append to lines_ and every read of it takes mu_.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(WorkerTest, RowThatDoesNotConvertFailsOnlyItsDay) {
  // A policy figure the library cannot convert (NULL into an int) makes the
  // scan throw inside the rebuild; the day fails with an error and the round
  // goes on with the next day.
  MustExec(*pool_, "ALTER TABLE attendance_policies ALTER COLUMN grace_in_mins DROP NOT NULL");
  // Valid from 4 May, so 4 May reads this policy while the other employee's 3 May does not.
  MustExec(*pool_,
           "INSERT INTO attendance_policies (valid_from, version, grace_in_mins, grace_out_mins, rounding_rule, "
           "early_in_allowance_mins, late_out_allowance_mins, duplicate_window_seconds, absence_cutoff_hours) "
           "VALUES ('2026-05-04', 1, NULL, 15, 'none', 120, 240, 60, 4)");
  const auto other = testing::InsertEmployee(*pool_, dept_, "E2");
  Request(emp_, "2026-05-04");
  Request(other, "2026-05-03");
  {
    LogCapture logs;
    Worker w = MakeWorker();
    // The conversion error must come back as a failed day that is logged, not escape the call.
    EXPECT_NO_THROW(w.processPendingRequests());
    const std::string out = logs.All();
    EXPECT_NE(out.find(R"("message":"attendance rebuild failed; will retry")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("error":"load policy: )"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("work_date":"2026-05-04")"), std::string::npos) << out;
    // A further tick finds the failed day again and must not throw either.
    EXPECT_NO_THROW(w.Tick());
  }
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{1}, int64_t{0})) << "stays pending";
  EXPECT_EQ(Seq(other, "2026-05-03"), std::make_pair(int64_t{1}, int64_t{1}));
  // Policies are not reset by SetUp, so the row and the constraint are put back here.
  MustExec(*pool_, "DELETE FROM attendance_policies WHERE valid_from = '2026-05-04' AND version = 1");
  MustExec(*pool_, "ALTER TABLE attendance_policies ALTER COLUMN grace_in_mins SET NOT NULL");
}

TEST_F(WorkerTest, FailedWeekStartReadIsTheRebuildError) {
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  Punch(emp_, "2026-05-04T12:58:00Z", "in");
  Punch(emp_, "2026-05-04T21:02:00Z", "out");
  // Hides the settings table so that the week start read fails inside the rebuild.
  MustExec(*pool_, "ALTER TABLE settings RENAME TO settings_elsewhere");
  auto err = MakeWorker().RebuildDay(emp_, testing::Day("2026-05-04"), 1);
  // Renamed back before any assertion, since a failed ASSERT would return early and leave the
  // table hidden for later tests.
  MustExec(*pool_, "ALTER TABLE settings_elsewhere RENAME TO settings");
  ASSERT_FALSE(err);
  // 42P01 is PostgreSQL's code for an undefined table.
  EXPECT_EQ(err.error().sqlstate(), "42P01") << err.error().text();
  EXPECT_NE(err.error().text().find("relation \"settings\" does not exist"), std::string::npos) << err.error().text();
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_days")[0][0].as<int>(), 0) << "rolled back";

  // With settings back, the same rebuild succeeds, so nothing from the failed one is left behind.
  ASSERT_TRUE(MakeWorker().RebuildDay(emp_, testing::Day("2026-05-04"), 1));
  EXPECT_STREQ(Day(emp_, "2026-05-04")[0].c_str(), "present");
}

TEST_F(WorkerTest, SweepQueuesRecentScheduledDaysOnly) {
  SetNow("2026-05-08T23:00:00Z");  // 18:00 on 8 May
  // Rostered on 4, 5 and 8 May; 4 May lies outside the sweep's look-back.
  for (const char* d : {"2026-05-04", "2026-05-05", "2026-05-08"}) testing::PublishRoster(*pool_, emp_, d, shift_);
  const auto off = testing::InsertEmployee(*pool_, dept_, "OFF");
  // A rostered day off for another employee, which the sweep skips.
  testing::PublishRoster(*pool_, off, "2026-05-07", std::nullopt, true);
  Worker w = MakeWorker();
  w.Tick();  // the first tick sweeps
  auto queued = MustExec(*pool_, "SELECT work_date::text FROM attendance_recalc_requests ORDER BY work_date");
  ASSERT_EQ(queued.size(), 2u) << "4 May is four days back; a day off is not swept";
  EXPECT_STREQ(queued[0][0].c_str(), "2026-05-05");
  // 5 May is past its cutoff, so it is built absent.
  EXPECT_STREQ(Day(emp_, "2026-05-05")[0].c_str(), "absent");
  // At 18:00 local, 8 May is before its 20:00 cutoff and so is still open.
  EXPECT_STREQ(Day(emp_, "2026-05-08")[0].c_str(), "open");

  // Within the minute no sweep. After it, the open day is queued again once
  // time can change it: not at 18:01, but once its absence cutoff (16:00 and
  // 4 hours) has passed. The absent day is never queued again.
  w.Tick();
  // A second tick in the same minute sweeps nothing, so dirty_seq stays at 1.
  EXPECT_EQ(Seq(emp_, "2026-05-08").first, 1);
  SetNow("2026-05-08T23:01:00Z");
  w.Tick();
  EXPECT_EQ(Seq(emp_, "2026-05-08").first, 1) << "nothing about the day can have changed";
  // 20:01 local is just past 16:00 plus 4 hours. The sweep queues the day, and the rebuild marks
  // it absent.
  SetNow("2026-05-09T01:01:00Z");
  w.Tick();
  EXPECT_EQ(Seq(emp_, "2026-05-08").first, 2);
  EXPECT_STREQ(Day(emp_, "2026-05-08")[0].c_str(), "absent");
  // The absent 5 May day was not queued again.
  EXPECT_EQ(Seq(emp_, "2026-05-05").first, 1);
}

// The sweep leaves a day alone only where a rebuild would change nothing:
// after each round, rebuilding every scheduled or open day again (what a
// sweep of all of them would do) changes no figure, session or exception. The day runs from 06:55 to 21:10 in
// five-minute rounds, across the shift's start and end, the late-out allowance and the absence cutoff, with punches
// arriving as the clock passes them (queued as compilation queues them), and with changes of shared inputs that queue
// nothing themselves: a clock outage opening and ending, a new policy, a holiday.
TEST_F(WorkerTest, SweepLeavesAloneOnlyDaysARebuildWouldNotChange) {
  const std::string today = "2026-05-06", yesterday = "2026-05-05";
  // Four employees are rostered today; the fourth is also rostered yesterday, with only an entry
  // punch.
  std::vector<std::string> emps{emp_};
  for (const char* code : {"E2", "E3", "E4"}) emps.push_back(testing::InsertEmployee(*pool_, dept_, code));
  for (const auto& e : emps) testing::PublishRoster(*pool_, e, today, shift_);
  testing::PublishRoster(*pool_, emps[3], yesterday, shift_);
  struct Due {
    std::string emp;
    const char* at;
    const char* dir;
  };
  // Each punch is inserted and requested in the round where the clock first passes it. E4's 5 May
  // entry arrives in the first round.
  std::vector<Due> punches{{emps[1], "2026-05-06T12:50:00Z", "in"},
                           {emps[2], "2026-05-06T12:55:00Z", "in"},
                           {emps[2], "2026-05-06T21:05:00Z", "out"},
                           {emps[3], "2026-05-05T13:10:00Z", "in"}};
  const std::string device = testing::InsertDevice(*pool_, "GATE");
  // The policy and holiday tables are not reset between tests.
  struct Cleanup {
    db::Pool& pool;
    // Cleanup is a destructor, so the shared rows are removed however the test ends.
    ~Cleanup() {
      (void)pool.Exec("DELETE FROM attendance_policies WHERE valid_from = '2026-05-01' AND version = 2");
      (void)pool.Exec("DELETE FROM holidays WHERE name = 'Late holiday'");
    }
  } cleanup{*pool_};
  struct Change {
    const char* at;
    const char* sql;
  };
  // Each statement takes the device id as $1, so those that need no device still refer to $1 in
  // their WHERE clause.
  const std::vector<Change> changes{
      {"2026-05-06T15:00:00Z",
       "INSERT INTO device_poll_outages (device_id, started_at) VALUES ($1, '2026-05-06T14:58:00Z')"},
      {"2026-05-06T16:30:00Z", "UPDATE device_poll_outages SET ended_at = '2026-05-06T16:29:00Z' WHERE $1 <> ''"},
      {"2026-05-06T17:00:00Z",
       "INSERT INTO attendance_policies (valid_from, version, grace_in_mins, grace_out_mins, rounding_rule, "
       "early_in_allowance_mins, late_out_allowance_mins, duplicate_window_seconds, absence_cutoff_hours) "
       "SELECT '2026-05-01', 2, 15, 15, 'none', 120, 30, 60, 2 WHERE $1 <> ''"},
      {"2026-05-06T22:00:00Z",
       "INSERT INTO holidays (date, name, is_observed) SELECT '2026-05-06', 'Late holiday', true WHERE $1 <> ''"},
  };
  // Builds one string holding every day's figures, snapshot, sessions and exceptions in a fixed
  // order, so two states compare as strings.
  auto state = [&] {
    return std::string(MustExec(*pool_, R"sql(
SELECT string_agg(concat_ws('|', ad.employee_id, ad.work_date, ad.day_status, ad.worked_minutes,
  ad.rounded_worked_minutes, ad.break_minutes, ad.late_minutes, ad.early_out_minutes, ad.is_absent, ad.first_in,
  ad.last_out, ad.shift_snapshot::text,
  (SELECT string_agg(concat_ws(',', s.in_time, s.out_time, s.worked_minutes, s.session_seq), ';'
                     ORDER BY s.session_seq)
   FROM attendance_sessions s WHERE s.attendance_day_id = ad.id),
  (SELECT string_agg(concat_ws(',', x.exception_code, x.severity, x.status), ';' ORDER BY x.exception_code)
   FROM attendance_exceptions x WHERE x.attendance_day_id = ad.id)), E'\n' ORDER BY ad.employee_id, ad.work_date)
FROM attendance_days ad)sql")[0][0]
                           .c_str());
  };

  Worker w = MakeWorker();
  int swept_rounds = 0;
  // 06:55 to 21:10 local in 5-minute steps, which is 172 rounds.
  for (Instant t = At("2026-05-06T11:55:00Z"); t <= At("2026-05-07T02:10:00Z"); t += 5min) {
    const std::string now = FormatRFC3339(t);
    SCOPED_TRACE(now);
    SetNow(now);
    for (const auto& p : punches) {
      // Skips punches still in the future and punches the clock passed before the previous round.
      // The first round also delivers everything earlier.
      if (At(p.at) > t || (At(p.at) <= t - 5min && t != At("2026-05-06T11:55:00Z"))) continue;
      Punch(p.emp, p.at, p.dir);
      // Queued for the punch's local date, as compilation would queue it.
      Request(p.emp, FormatDate(zone_.DateOf(At(p.at))));
    }
    for (const auto& c : changes) {
      if (At(c.at) == t) MustExec(*pool_, c.sql, device);
    }
    // Requests made for punches are already counted here, so a rise across Tick comes from the
    // sweep.
    const auto before =
        MustExec(*pool_, "SELECT COALESCE(sum(dirty_seq), 0) FROM attendance_recalc_requests")[0][0].as<int64_t>();
    w.Tick();
    const auto after =
        MustExec(*pool_, "SELECT COALESCE(sum(dirty_seq), 0) FROM attendance_recalc_requests")[0][0].as<int64_t>();
    if (after > before) ++swept_rounds;
    const std::string swept = state();
    // The days a sweep of every scheduled or open day would rebuild (every
    // day here is rostered, published and inside the look-back).
    auto open = MustExec(*pool_,
                         "SELECT employee_id::text, work_date::text FROM attendance_days "
                         "WHERE day_status IN ('scheduled', 'open') AND NOT locked");
    for (const auto& d : open) {
      // Sequence 0 completes nothing: the queue stays as the sweep left it.
      ASSERT_TRUE(w.RebuildDay(d[0].c_str(), testing::Day(d[1].c_str()), 0));
    }
    // Any difference means a day the sweep skipped was out of date.
    ASSERT_EQ(state(), swept) << "a day the sweep left alone changed when rebuilt";
  }
  // The sweep did narrow: it queued in far fewer rounds than it ran.
  EXPECT_LT(swept_rounds, 100);
}

// A change stamp of a shared input outlives its day of grace while an open
// day has not seen it: the day is swept, and the stamp goes once it has.
TEST_F(WorkerTest, ChangeStampsGoOnlyOnceEveryOpenDayHasSeenThem) {
  SetNow("2026-05-08T14:00:00Z");  // 09:00, the shift has started
  testing::PublishRoster(*pool_, emp_, "2026-05-08", shift_);
  Worker w = MakeWorker();
  // The first tick sweeps and builds 8 May as open, since the shift started an hour ago.
  w.Tick();
  ASSERT_STREQ(Day(emp_, "2026-05-08")[0].c_str(), "open");
  // A department rename leaves a change stamp in attendance_input_changes, as the counts below
  // show.
  MustExec(*pool_, "UPDATE departments SET name = name || ' renamed' WHERE id = $1", dept_);
  // Ages the stamp by two days, past its day of grace.
  MustExec(*pool_, "UPDATE attendance_input_changes SET changed_at = now() - interval '2 days'");
  auto stamps = [&] { return MustExec(*pool_, "SELECT count(*) FROM attendance_input_changes")[0][0].as<int>(); };
  // One minute later, so the tick sweeps again.
  SetNow("2026-05-08T14:01:00Z");
  w.Tick();
  EXPECT_EQ(stamps(), 1) << "the open day had not seen it";
  // The open day has not yet seen the stamp, so the sweep queued the day a second time and kept
  // the stamp.
  EXPECT_EQ(Seq(emp_, "2026-05-08").first, 2);
  SetNow("2026-05-08T14:02:00Z");
  w.Tick();
  // Once the day has been rebuilt after the stamp, the next sweep deletes the stamp and queues
  // nothing.
  EXPECT_EQ(stamps(), 0);
  EXPECT_EQ(Seq(emp_, "2026-05-08").first, 2) << "rebuilt since, the day has seen it";
}

TEST_F(WorkerTest, TwoWorkersOverOneQueue) {
  std::vector<std::string> emps;
  for (int i = 0; i < 30; ++i) {
    auto e = testing::InsertEmployee(*pool_, dept_, "W" + std::to_string(i));
    testing::PublishRoster(*pool_, e, "2026-05-04", shift_);
    Punch(e, "2026-05-04T12:58:00Z", "in");
    Punch(e, "2026-05-04T21:02:00Z", "out");
    // Two requests per day, so every completed day must reach processed_seq 2.
    Request(e, "2026-05-04", 2);
    emps.push_back(e);
  }
  // A second pool, so the two workers use separate connections.
  auto other_pool = testing::OpenPool(*url_);
  // Both workers claim from the same queue at the same time.
  std::thread t([&] { MakeWorker(other_pool).processPendingRequests(); });
  MakeWorker().processPendingRequests();
  t.join();
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_days")[0][0].as<int>(), 30);
  // 30 days and 30 sessions, so the two workers left no duplicates.
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_sessions")[0][0].as<int>(), 30);
  EXPECT_EQ(
      MustExec(*pool_, "SELECT count(*) FROM attendance_recalc_requests WHERE processed_seq <> 2")[0][0].as<int>(), 0);
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_days WHERE day_status <> 'present'")[0][0].as<int>(), 0);
}

// A request whose rebuild keeps failing is held back with a growing wait and
// never holds up the rest of the queue; a new request lifts the hold and a
// completed rebuild clears it.
TEST_F(WorkerTest, FailingRequestsAreHeldBackAndNeverBlockTheQueue) {
  const auto bad_shift = testing::InsertShift(*pool_, "BAD", "08:00", "16:00");
  std::vector<std::string> bad;
  // kClaimBatch failing days, which is one full claim.
  for (int i = 0; i < kClaimBatch; ++i) {
    bad.push_back(testing::InsertEmployee(*pool_, dept_, "B" + std::to_string(i)));
    testing::PublishRoster(*pool_, bad.back(), "2026-05-04", bad_shift);
    Request(bad.back(), "2026-05-04");
  }
  // A string segments value makes every load of BAD fail, from here on.
  MustExec(*pool_, "UPDATE shift_templates SET shift_type = 'split', segments = '\"08:00-12:00\"' WHERE id = $1",
           bad_shift);
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  Request(emp_, "2026-05-04");  // requested after the failing ones
  // Ages every other request by an hour, so the failing ones are older and are claimed before the
  // good one.
  MustExec(*pool_,
           "UPDATE attendance_recalc_requests SET requested_at = requested_at - interval '1 hour' "
           "WHERE employee_id <> $1",
           emp_);

  LogCapture logs;
  Worker w = MakeWorker();
  // DrainPending must reach the good day past a full claim of failures.
  w.DrainPending();
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{1}, int64_t{1})) << "the good day is not held up";
  const auto held = [&](const std::string& emp) {
    return MustExec(*pool_,
                    "SELECT attempts, extract(epoch FROM retry_at - now())::int, last_error, processed_seq "
                    "FROM attendance_recalc_requests WHERE employee_id = $1",
                    emp)[0];
  };
  auto first = held(bad[0]);
  EXPECT_EQ(first[0].as<int>(), 1);
  // The first failure waits about 5 seconds.
  EXPECT_NEAR(first[1].as<int>(), 5, 1);
  EXPECT_STREQ(first[2].c_str(), "load shift: segments: expected a list");
  EXPECT_EQ(first[3].as<int>(), 0) << "nothing is dropped";
  const std::string out = logs.All();
  EXPECT_NE(out.find(R"("error":"load shift: segments: expected a list")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("attempt":1,"retry_at":")"), std::string::npos) << out;

  // Held back: not tried again before its time.
  w.processPendingRequests();
  EXPECT_EQ(held(bad[0])[0].as<int>(), 1);

  // Each further failure doubles the wait, up to fifteen minutes.
  struct Case {
    int attempts_before;
    int wait_secs;
  } cases[] = {{1, 10}, {2, 20}, {7, 640}, {8, 900}, {40, 900}};
  // The wait is 5 seconds times 2 to the power of attempts_before. So 1 gives 10, 7 gives 640, and
  // 8 would give 1280 but is capped at 900.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts_before);
    // Setting retry_at to now() makes the request due at once.
    MustExec(*pool_, "UPDATE attendance_recalc_requests SET attempts = $2, retry_at = now() WHERE employee_id = $1",
             bad[0], c.attempts_before);
    w.processPendingRequests();
    auto row = held(bad[0]);
    EXPECT_EQ(row[0].as<int>(), c.attempts_before + 1);
    EXPECT_NEAR(row[1].as<int>(), c.wait_secs, 1);
  }

  // A new request lifts the hold; the rebuild that then succeeds clears it.
  MustExec(*pool_, "UPDATE shift_templates SET segments = NULL WHERE id = $1", bad_shift);
  Request(bad[1], "2026-05-04");
  // The new request clears retry_at at once, before any rebuild.
  EXPECT_TRUE(held(bad[1])[1].is_null());
  w.processPendingRequests();
  auto cleared = held(bad[1]);
  EXPECT_EQ(cleared[0].as<int>(), 0);
  EXPECT_TRUE(cleared[1].is_null());
  EXPECT_TRUE(cleared[2].is_null());
  // Two requests were made and both are completed.
  EXPECT_EQ(cleared[3].as<int>(), 2);
}

// Full claims follow each other within one round until the queue is empty
// or the worker is asked to stop.
TEST_F(WorkerTest, FullClaimsDrainInOneRound) {
  for (int i = 0; i < 2 * kClaimBatch + 20; ++i) {
    Request(testing::InsertEmployee(*pool_, dept_, "D" + std::to_string(i)), "2026-05-04");
  }
  const auto pending = [&] {
    return MustExec(*pool_, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq")[0][0]
        .as<int>();
  };
  std::stop_source stopped;
  // The stop is requested before the tick begins.
  stopped.request_stop();
  MakeWorker().Tick(stopped.get_token());
  EXPECT_EQ(pending(), 2 * kClaimBatch + 20) << "a stopped worker claims nothing";
  // A single tick without a stop token takes claim after claim, 2 * kClaimBatch + 20 days, until
  // none are pending.
  MakeWorker().Tick();
  EXPECT_EQ(pending(), 0);
}

// A claimed request is left to the worker that holds its day, and not
// rebuilt again once that worker has completed it.
TEST_F(WorkerTest, ClaimedRebuildSkipsBusyAndCompletedDays) {
  testing::PublishRoster(*pool_, emp_, "2026-05-04", shift_);
  Request(emp_, "2026-05-04");
  Worker w = MakeWorker();
  const auto day = testing::Day("2026-05-04");
  const auto days = [&] { return MustExec(*pool_, "SELECT count(*) FROM attendance_days")[0][0].as<int>(); };
  {
    auto holder = pool_->Begin();
    ASSERT_TRUE(holder);
    // Another transaction holds the employee-day lock for the whole block.
    ASSERT_TRUE(db::locks::LockEmployeeDay(*holder, emp_, day));
    // RebuildClaimed does not wait for the lock: it reports kBusy and leaves the request pending.
    auto r = w.RebuildClaimed(emp_, day, 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, Worker::Claimed::kBusy);
  }
  // Nothing was completed while the lock was held.
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{1}, int64_t{0}));
  // Marks the request done, as a worker that completed it would.
  MustExec(*pool_, "UPDATE attendance_recalc_requests SET processed_seq = 1");
  auto done = w.RebuildClaimed(emp_, day, 1);
  ASSERT_TRUE(done) << done.error().text();
  // Returns kDone without a rebuild, because processed_seq already covers sequence 1.
  EXPECT_EQ(*done, Worker::Claimed::kDone);
  EXPECT_EQ(days(), 0) << "not rebuilt for a completed request";
  Request(emp_, "2026-05-04");
  auto rebuilt = w.RebuildClaimed(emp_, day, 2);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  // A newer request makes the day due again, so it is rebuilt and completed up to 2.
  EXPECT_EQ(*rebuilt, Worker::Claimed::kRebuilt);
  EXPECT_EQ(days(), 1);
  EXPECT_EQ(Seq(emp_, "2026-05-04"), std::make_pair(int64_t{2}, int64_t{2}));
}

}  // namespace
}  // namespace kestrelon::attendance
