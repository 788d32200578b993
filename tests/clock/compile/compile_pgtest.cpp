// Punch compilation against a real database.
#include <gtest/gtest.h>

#include <thread>

#include "clock/compile/compile.h"
#include "db/params.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::clock {
namespace {

using testing::At;
using testing::MustExec;

// All tests in the suite share one fresh database, whose address is kept in url_; each test opens
// its own pool on it, clears the tables, loads the UTC-5 site zone and inserts one department and
// one device.
class CompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("clock_compile")); }
  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // Clears every table the tests touch, so event counts and dirty_seq values start from nothing
    // in each test.
    testing::ResetTables(*pool_, {"punch_events", "clock_raw_punch_state", "clock_raw_punches", "device_user_mappings",
                                  "attendance_recalc_requests", "employees", "departments", "devices"});
    zone_ = *Zone::Load("America/Jamaica");  // UTC-5, no daylight saving
    dept_ = testing::InsertDepartment(*pool_, "OPS");
    dev_ = testing::InsertDevice(*pool_, {.name = "Gate", .port = 5010});
  }
  // Indexes row 0 directly, so the raw punch must already have its state row.
  std::string Status(int64_t raw) {
    return MustExec(*pool_, "SELECT compilation_status FROM clock_raw_punch_state WHERE raw_punch_id = $1", raw)[0][0]
        .c_str();
  }
  // nullopt means compilation wrote no event for the punch, as for an unmapped one.
  std::optional<std::string> EventEmployee(int64_t raw) {
    auto r = MustExec(*pool_, "SELECT employee_id::text FROM punch_events WHERE raw_punch_id = $1", raw);
    if (r.empty()) return std::nullopt;
    return std::string(r[0][0].c_str());
  }
  // dirty_seq grows as the employee's day is queued for recalculation, one step per queued punch
  // in these tests; a day never queued has no row and reads as 0.
  int64_t DirtySeq(const std::string& emp, const std::string& date) {
    auto r =
        MustExec(*pool_, "SELECT dirty_seq FROM attendance_recalc_requests WHERE employee_id = $1 AND work_date = $2",
                 emp, date);
    return r.empty() ? 0 : r[0][0].as<int64_t>();
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  Zone zone_ = Zone::UTC();
  std::string dept_, dev_;
};
std::string* CompileTest::url_ = nullptr;

// Work dates come from the site zone, UTC-5. The 23:30 UTC punch is 18:30 locally and the 03:00
// UTC punch on the next UTC day is 22:00 on the same local day, so that day's dirty_seq is 2 and
// the next day's is 0. A punch on the mapping's last valid day still compiles, so the end date is
// inclusive; one past it is unmapped.
TEST_F(CompileTest, WorkDateInSiteZoneAndValidityRange) {
  const auto emp = testing::InsertEmployee(*pool_, dept_, "E1");
  // Arguments: clock user code, employee, device (nullopt means any device), valid from, valid to.
  testing::InsertMapping(*pool_, "7", emp, std::nullopt, "2026-06-01", "2026-06-30");
  // The trailing argument is the punch type, which DirectionOf turns into the event direction: 0
  // gives "in", 1 gives "out".
  const int64_t late_evening = testing::InsertRawPunch(*pool_, dev_, "7", At("2026-06-01T23:30:00Z"), 0);
  const int64_t small_hours = testing::InsertRawPunch(*pool_, dev_, "7", At("2026-06-02T03:00:00Z"), 1);
  const int64_t last_day = testing::InsertRawPunch(*pool_, dev_, "7", At("2026-06-30T15:00:00Z"), 0);
  const int64_t after = testing::InsertRawPunch(*pool_, dev_, "7", At("2026-07-01T15:00:00Z"), 0);

  // Arguments are the zone for work dates, a batch size of 500 and the callback that queues a work
  // date. decided counts punches given a final status, the unmapped one included, so all four
  // count.
  auto out = CompilePending(*pool_, zone_, 500, QueueWorkDate);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.decided, 4);
  EXPECT_EQ(DirtySeq(emp, "2026-06-01"), 2) << "both punches fall on 1 June in the site zone";
  EXPECT_EQ(DirtySeq(emp, "2026-06-02"), 0);
  EXPECT_EQ(Status(late_evening), "compiled");
  EXPECT_EQ(Status(small_hours), "compiled");
  EXPECT_EQ(Status(last_day), "compiled");
  EXPECT_EQ(Status(after), "unmapped");
  EXPECT_FALSE(EventEmployee(after));
  auto ev =
      MustExec(*pool_, "SELECT punch_time, direction, source FROM punch_events WHERE raw_punch_id = $1", small_hours);
  // punch_time keeps the UTC instant; only the work date is taken in the site zone.
  EXPECT_EQ(FormatRFC3339(db::GetTime(ev[0][0])), "2026-06-02T03:00:00Z") << "the instant, not the work date";
  EXPECT_STREQ(ev[0][1].c_str(), "out");
  EXPECT_STREQ(ev[0][2].c_str(), "clock");
}

TEST_F(CompileTest, DirectionFromPunchType) {
  struct Case {
    int type;
    const char* want;
  } cases[] = {{0, "in"}, {1, "out"}, {2, "auto"}, {255, "auto"}};
  // Type 0 is "in", 1 is "out", and every other value, up to 255, is "auto".
  for (const auto& c : cases) EXPECT_EQ(DirectionOf(c.type), c.want) << c.type;
}

// A device-specific mapping wins for punches on its own device once its valid_from is reached. On
// another device, or before that date, the older any-device mapping applies.
TEST_F(CompileTest, MappingPrecedence) {
  const auto a = testing::InsertEmployee(*pool_, dept_, "A");
  const auto b = testing::InsertEmployee(*pool_, dept_, "B");
  const auto other = testing::InsertDevice(*pool_, {.name = "Dock", .port = 5011});
  testing::InsertMapping(*pool_, "1042", a, std::nullopt, "2026-03-01");
  testing::InsertMapping(*pool_, "1042", b, dev_, "2026-03-10");
  const int64_t on_d = testing::InsertRawPunch(*pool_, dev_, "1042", At("2026-03-12T14:00:00Z"));
  const int64_t on_other = testing::InsertRawPunch(*pool_, other, "1042", At("2026-03-12T14:00:00Z"));
  const int64_t early = testing::InsertRawPunch(*pool_, dev_, "1042", At("2026-03-05T14:00:00Z"));
  ASSERT_FALSE(CompilePending(*pool_, zone_, 500, QueueWorkDate).error);
  EXPECT_EQ(EventEmployee(on_d), b);
  EXPECT_EQ(EventEmployee(on_other), a);
  EXPECT_EQ(EventEmployee(early), a);

  // Two any-device mappings: the later valid_from wins; on the same
  // valid_from, the newer mapping wins.
  const auto c = testing::InsertEmployee(*pool_, dept_, "C");
  const auto d = testing::InsertEmployee(*pool_, dept_, "D");
  testing::InsertMapping(*pool_, "55", a, std::nullopt, "2026-01-01");
  testing::InsertMapping(*pool_, "55", c, std::nullopt, "2026-02-01");
  // Inserted directly to set created_at, so both rows for code "66" share valid_from and differ
  // only in creation time, one hour apart.
  MustExec(*pool_,
           "INSERT INTO device_user_mappings (clock_user_code, employee_id, valid_from, created_at) "
           "VALUES ('66', $1, '2026-02-01', now() - interval '1 hour'), ('66', $2, '2026-02-01', now())",
           a, d);
  const int64_t p55 = testing::InsertRawPunch(*pool_, dev_, "55", At("2026-03-12T15:00:00Z"));
  const int64_t p66 = testing::InsertRawPunch(*pool_, dev_, "66", At("2026-03-12T15:00:00Z"));
  ASSERT_FALSE(CompilePending(*pool_, zone_, 500, QueueWorkDate).error);
  EXPECT_EQ(EventEmployee(p55), c);
  EXPECT_EQ(EventEmployee(p66), d);
}

// A database error on one punch ends the whole batch. Punches before it stay compiled, while the
// failing one and those after it stay pending. The error text starts with the punch id, and the
// error carries a SQLSTATE.
TEST_F(CompileTest, FailingPunchStopsTheBatch) {
  const auto emp = testing::InsertEmployee(*pool_, dept_, "E2");
  testing::InsertMapping(*pool_, "9", emp, std::nullopt, "2026-01-01");
  const int64_t first = testing::InsertRawPunch(*pool_, dev_, "9", At("2026-05-01T13:00:00Z"));
  const int64_t second = testing::InsertRawPunch(*pool_, dev_, "9", At("2026-05-01T14:00:00Z"));
  const int64_t third = testing::InsertRawPunch(*pool_, dev_, "9", At("2026-05-01T15:00:00Z"));
  // The trigger raises only for the second punch's id, so the first insert goes through.
  MustExec(*pool_,
           "CREATE OR REPLACE FUNCTION refuse_punch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.raw_punch_id = " +
               std::to_string(second) + " THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  MustExec(*pool_,
           "CREATE TRIGGER refuse_punch BEFORE INSERT ON punch_events FOR EACH ROW EXECUTE FUNCTION refuse_punch()");
  auto out = CompilePending(*pool_, zone_, 500, QueueWorkDate);
  // Dropped before the assertions, so a failing ASSERT cannot leave the trigger in place for later
  // tests.
  MustExec(*pool_, "DROP TRIGGER refuse_punch ON punch_events");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.decided, 1);
  EXPECT_EQ(out.error->text().rfind("compile raw punch " + std::to_string(second) + ": ", 0), 0u) << out.error->text();
  EXPECT_NE(out.error->sqlstate(), "");
  EXPECT_EQ(Status(first), "compiled");
  EXPECT_EQ(Status(second), "pending");
  EXPECT_EQ(Status(third), "pending");
  // Only the first punch's day was queued; the refused punch added nothing to dirty_seq.
  EXPECT_EQ(DirtySeq(emp, "2026-05-01"), 1);
}

// Two pools compile the same 40 pending punches at the same moment, and each punch still ends with
// exactly one event. dirty_seq is only bounded below, because a punch handled by both compilers
// can queue its day twice.
TEST_F(CompileTest, RacingCompilersMakeOneEvent) {
  const auto emp = testing::InsertEmployee(*pool_, dept_, "E3");
  testing::InsertMapping(*pool_, "3", emp, std::nullopt, "2026-01-01");
  std::vector<int64_t> raws;
  for (int i = 0; i < 40; ++i)
    raws.push_back(testing::InsertRawPunch(*pool_, dev_, "3", At("2026-05-02T13:00:00Z") + std::chrono::minutes(i)));
  auto other = testing::OpenPool(*url_);
  std::thread t([&] { CompilePending(*other, zone_, 500, QueueWorkDate); });
  CompilePending(*pool_, zone_, 500, QueueWorkDate);
  t.join();
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM punch_events")[0][0].as<int>(), 40);
  EXPECT_GE(DirtySeq(emp, "2026-05-02"), 40);

  // A second compilation of an already compiled punch (the race's loser)
  // adds no event and bumps the day once more.
  MustExec(*pool_, "UPDATE clock_raw_punch_state SET compilation_status = 'pending' WHERE raw_punch_id = $1", raws[0]);
  const int64_t before = DirtySeq(emp, "2026-05-02");
  ASSERT_FALSE(CompilePending(*pool_, zone_, 500, QueueWorkDate).error);
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM punch_events")[0][0].as<int>(), 40);
  EXPECT_EQ(DirtySeq(emp, "2026-05-02"), before + 1);
}

// An unmapped punch queues no day. Once a mapping exists and the punch is set back to pending, the
// next run compiles it and queues its day once.
TEST_F(CompileTest, UnmappedPunchCompilesOnceMapped) {
  const auto emp = testing::InsertEmployee(*pool_, dept_, "E4");
  const int64_t raw = testing::InsertRawPunch(*pool_, dev_, "404", At("2026-05-03T13:00:00Z"));
  ASSERT_FALSE(CompilePending(*pool_, zone_, 500, QueueWorkDate).error);
  EXPECT_EQ(Status(raw), "unmapped");
  EXPECT_EQ(DirtySeq(emp, "2026-05-03"), 0);
  testing::InsertMapping(*pool_, "404", emp, dev_, "2026-05-01");
  MustExec(*pool_, "UPDATE clock_raw_punch_state SET compilation_status = 'pending' WHERE raw_punch_id = $1", raw);
  auto out = CompilePending(*pool_, zone_, 500, QueueWorkDate);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.decided, 1);
  EXPECT_EQ(EventEmployee(raw), emp);
  EXPECT_EQ(DirtySeq(emp, "2026-05-03"), 1);
}

// A mapping operation, as the mapping routes will run it: the mapping and the
// release of the code's unmapped punches in one transaction.
class MappingOperation {
 public:
  // The transaction opened here stays open until Commit, so other sessions do not see the inserted
  // mapping before then.
  MappingOperation(db::Pool& pool, const std::string& code, const std::string& employee) {
    auto tx = pool.Begin();
    EXPECT_TRUE(tx);
    tx_.emplace(std::move(*tx));
    auto r = tx_->Exec(
        "INSERT INTO device_user_mappings (clock_user_code, employee_id, valid_from) VALUES ($1, $2, '2026-01-01')",
        code, employee);
    EXPECT_TRUE(r) << r.error().text();
    code_ = code;
  }
  // Takes the code's lock: waits while a compilation of the code runs.
  int64_t Release() {
    // nullopt releases the code's unmapped punches on every device.
    auto n = ReleaseUnmappedForMapping(*tx_, code_, std::nullopt);
    EXPECT_TRUE(n) << n.error().text();
    // -1 stands for a failed release; the EXPECT above has already reported the error.
    return n ? *n : -1;
  }
  void Commit() { EXPECT_TRUE(tx_->Commit()); }

 private:
  std::optional<db::Tx> tx_;
  std::string code_;
};

// Whether a session waits for an advisory lock other than the test's gate
// (key kGate) within the timeout.
constexpr int kGate = 424242;
// Polls pg_locks every 10 ms for an ungranted advisory lock in this database. The final condition
// compares "is this the gate key" with on_gate, so true counts only waits on kGate and false only
// waits on any other key. Returns false once the timeout has passed with no such wait.
bool SomeoneWaits(db::Pool& pool, bool on_gate, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int n = MustExec(pool,
                           "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                           "database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
                           "((classid = 0 AND objid = $1) = $2)",
                           kGate, on_gate)[0][0]
                      .as<int>();
    if (n > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The trigger makes compilation's state update take a shared lock on kGate, which the gate
// transaction holds exclusively. Compilation therefore stops after finding no mapping. The mapper
// then inserts a mapping and calls Release, which must wait on the code's lock held by the
// compilation. Once the gate opens, the punch is marked unmapped, the release sets it back to
// pending, and the next run compiles it.
TEST_F(CompileTest, MappingCreatedWhileCompilingNeverStrandsThePunch) {
  const auto emp = testing::InsertEmployee(*pool_, dept_, "M1");
  const int64_t raw = testing::InsertRawPunch(*pool_, dev_, "500", At("2026-05-04T13:00:00Z"));
  // Compilation is held at its state update (it has found no mapping) until
  // the gate opens.
  MustExec(*pool_,
           "CREATE OR REPLACE FUNCTION hold_state_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM pg_advisory_xact_lock_shared(" +
               std::to_string(kGate) + "); RETURN NEW; END $$");
  MustExec(*pool_,
           "CREATE TRIGGER hold_state_update BEFORE UPDATE ON clock_raw_punch_state FOR EACH ROW EXECUTE FUNCTION "
           "hold_state_update()");
  auto gate = pool_->Begin();
  ASSERT_TRUE(gate);
  // A transaction-level lock, held until the gate rolls back.
  ASSERT_TRUE(gate->Exec("SELECT pg_advisory_xact_lock($1)", kGate));

  auto compiler_pool = testing::OpenPool(*url_);
  CompileOutcome compiled;
  std::thread compiler([&] { compiled = CompilePending(*compiler_pool, zone_, 500, QueueWorkDate); });
  // Confirms the compiler is parked on the gate before the mapping starts, so the mapping really
  // overlaps a running compilation.
  ASSERT_TRUE(SomeoneWaits(*pool_, true, std::chrono::seconds(10))) << "compilation reached its update";

  auto mapping_pool = testing::OpenPool(*url_);
  int64_t released = -1;
  std::thread mapper([&] {
    MappingOperation op(*mapping_pool, "500", emp);
    released = op.Release();
    op.Commit();
  });
  // Checked while the gate is still closed. A wait on a key other than kGate within 3 s shows the
  // mapping's release blocked behind the compilation.
  const bool serialised = SomeoneWaits(*pool_, false, std::chrono::seconds(3));
  // Rolling back frees kGate, so the compilation finishes first and the mapper's release then
  // runs.
  gate->Rollback();
  compiler.join();
  mapper.join();
  MustExec(*pool_, "DROP TRIGGER hold_state_update ON clock_raw_punch_state");

  EXPECT_TRUE(serialised) << "the mapping operation waits for the running compilation";
  ASSERT_FALSE(compiled.error) << compiled.error->text();
  EXPECT_EQ(compiled.decided, 1);
  EXPECT_EQ(released, 1) << "the punch marked unmapped meanwhile is released";
  EXPECT_EQ(Status(raw), "pending");
  ASSERT_FALSE(CompilePending(*pool_, zone_, 500, QueueWorkDate).error);
  EXPECT_EQ(Status(raw), "compiled");
  EXPECT_EQ(EventEmployee(raw), emp);
  EXPECT_EQ(DirtySeq(emp, "2026-05-04"), 1);
}

// Here the mapping's open transaction calls Release first and so holds the code's lock;
// compilation has to wait for the commit and then sees the new mapping.
TEST_F(CompileTest, CompilationWaitsForAMappingInProgress) {
  const auto emp = testing::InsertEmployee(*pool_, dept_, "M2");
  const int64_t raw = testing::InsertRawPunch(*pool_, dev_, "501", At("2026-05-04T13:00:00Z"));
  MappingOperation op(*pool_, "501", emp);
  // Release returns the number of punches it set back to pending; the punch is still pending, so
  // none.
  EXPECT_EQ(op.Release(), 0) << "nothing unmapped yet";

  auto compiler_pool = testing::OpenPool(*url_);
  CompileOutcome compiled;
  std::thread compiler([&] { compiled = CompilePending(*compiler_pool, zone_, 500, QueueWorkDate); });
  const bool serialised = SomeoneWaits(*pool_, false, std::chrono::seconds(3));
  op.Commit();
  compiler.join();

  EXPECT_TRUE(serialised) << "compilation waits for the mapping operation";
  ASSERT_FALSE(compiled.error) << compiled.error->text();
  EXPECT_EQ(compiled.decided, 1);
  EXPECT_EQ(Status(raw), "compiled") << "the new mapping is seen";
  EXPECT_EQ(EventEmployee(raw), emp);
}

TEST_F(CompileTest, OnlyAPendingPunchMoves) {
  // A compiler read the punch as pending; by the time it compiles it, the
  // punch has been decided otherwise. Nothing changes, and no day is queued.
  const auto emp = testing::InsertEmployee(*pool_, dept_, "M3");
  int minute = 0;
  for (const char* now : {"compiled", "unmapped", "ignored"}) {
    SCOPED_TRACE(now);
    const int64_t raw =
        testing::InsertRawPunch(*pool_, dev_, "502", At("2026-05-05T13:00:00Z") + std::chrono::minutes(minute++));
    // The compiler's snapshot is taken here; the UPDATE below then changes the punch underneath
    // it, giving it an employee only for "compiled".
    auto read = SelectPending(*pool_, 500);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    MustExec(*pool_,
             "UPDATE clock_raw_punch_state SET compilation_status = $2, employee_id = CASE WHEN $2 = 'compiled' "
             "THEN $3::uuid END WHERE raw_punch_id = $1",
             raw, std::string(now), emp);
    // CompilePunch returns false when the punch is no longer pending: status, events and queued
    // days stay untouched.
    auto decided = CompilePunch(*pool_, zone_, (*read)[0], QueueWorkDate);
    ASSERT_TRUE(decided) << decided.error().text();
    EXPECT_FALSE(*decided);
    EXPECT_EQ(Status(raw), now);
    EXPECT_FALSE(EventEmployee(raw));
  }
  EXPECT_EQ(DirtySeq(emp, "2026-05-05"), 0);
}

// The release scoped to dev_ frees only the unmapped punch on that device; the any-device release
// then frees the one left on the other device, so each returns 1. Pending, ignored and other-code
// punches stay as they are. error_reason is cleared only on released punches, so the other code's
// 'x' remains and the count is 1.
TEST_F(CompileTest, ReleaseForMappingTakesTheCodesUnmappedPunches) {
  const auto other = testing::InsertDevice(*pool_, "Dock", 5011);
  const int64_t here = testing::InsertRawPunch(*pool_, dev_, "600", At("2026-05-04T13:00:00Z"));
  const int64_t there = testing::InsertRawPunch(*pool_, other, "600", At("2026-05-04T14:00:00Z"));
  const int64_t pending = testing::InsertRawPunch(*pool_, dev_, "600", At("2026-05-04T15:00:00Z"));
  const int64_t ignored = testing::InsertRawPunch(*pool_, dev_, "600", At("2026-05-04T16:00:00Z"));
  const int64_t other_code = testing::InsertRawPunch(*pool_, dev_, "601", At("2026-05-04T13:00:00Z"));
  MustExec(*pool_,
           "UPDATE clock_raw_punch_state SET compilation_status = 'unmapped', error_reason = 'x' "
           "WHERE raw_punch_id = ANY ($1::bigint[])",
           db::ArrayParam(std::vector<int64_t>{here, there, other_code}));
  MustExec(*pool_, "UPDATE clock_raw_punch_state SET compilation_status = 'ignored' WHERE raw_punch_id = $1", ignored);

  auto tx = pool_->Begin();
  auto on_device = ReleaseUnmappedForMapping(*tx, "600", dev_);
  ASSERT_TRUE(on_device) << on_device.error().text();
  EXPECT_EQ(*on_device, 1);
  auto anywhere = ReleaseUnmappedForMapping(*tx, "600", std::nullopt);
  ASSERT_TRUE(anywhere);
  EXPECT_EQ(*anywhere, 1);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Status(here), "pending");
  EXPECT_EQ(Status(there), "pending");
  EXPECT_EQ(Status(pending), "pending");
  EXPECT_EQ(Status(ignored), "ignored");
  EXPECT_EQ(Status(other_code), "unmapped");
  EXPECT_EQ(
      MustExec(*pool_, "SELECT count(*) FROM clock_raw_punch_state WHERE error_reason IS NOT NULL")[0][0].as<int>(), 1)
      << "cleared on the released punches only";
}

}  // namespace
}  // namespace kestrelon::clock
