// The services' start-up and shutdown frame, driven through the real programs.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/text.h"
#include "db/connect.h"
#include "log/log.h"
#include "support/pg.h"
#include "support/process.h"
#include "support/seed.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("service_frame")); }
  static std::string Worker() { return testing::BinaryDir() + "/cmd/worker/worker"; }
  static std::string* url_;
};
std::string* FrameTest::url_ = nullptr;

TEST_F(FrameTest, WorkerStartsAndStopsOnSigterm) {
  auto p = testing::Process::Start(Worker(), {}, {{"DATABASE_URL", *url_}});
  ASSERT_TRUE(p.WaitForStderr("Successfully connected to PostgreSQL database pool", 15s)) << p.Stderr();
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  const std::string err = p.Stderr();
  for (const char* m :
       {"Starting Brindlemar Kestrelon Recalculation Worker", "Shutting down worker...", "Worker stopped gracefully"}) {
    EXPECT_NE(err.find(m), std::string::npos) << m << "\n" << err;
  }
  // Services write "time" as whole Unix seconds.
  auto first = Json::parse(err.substr(0, err.find('\n')));
  EXPECT_TRUE(first["time"].is_number_integer());
  EXPECT_EQ(first["level"], "info");
}

// SIGTERM while the loop is inside a long tick: the worker still logs its
// shutdown lines and exits 0 after the grace, without waiting for the tick
// and without pulling the process out from under it. The tick is held inside
// a rebuild by the day's advisory lock, taken here; it resumes during the
// grace (second round) or once the grace is over (the others).
TEST_F(FrameTest, WorkerStopsCleanlyDuringALongTick) {
  auto pool = testing::OpenPool(*url_);
  testing::MustExec(*pool, "TRUNCATE attendance_recalc_requests, employees, departments CASCADE");
  const auto dept = testing::InsertDepartment(*pool, "OPS");
  std::vector<std::string> emps;
  for (int i = 0; i < 300; ++i) emps.push_back(testing::InsertEmployee(*pool, dept, "S" + std::to_string(i)));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string date = "2026-05-0" + std::to_string(round + 1);
    // Each round starts from a queue of its own days only.
    testing::MustExec(*pool, "TRUNCATE attendance_recalc_requests, attendance_days CASCADE");
    for (size_t i = 0; i < emps.size(); ++i) {
      testing::MustExec(*pool,
                        "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at) "
                        "VALUES ($1, $2, 1, now() - make_interval(secs => $3))",
                        emps[i], date, static_cast<int>(emps.size() - i));
    }
    // The tenth day of the first batch waits for this uncommitted day row:
    // its rebuild's insert of the same employee-day waits for this
    // transaction to end.
    auto holder = pool->Begin();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(
        holder->Exec("INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, $2, "
                     "'scheduled')",
                     emps[9], date));

    auto p = testing::Process::Start(Worker(), {}, {{"DATABASE_URL", *url_}});
    bool waiting = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !waiting && std::chrono::steady_clock::now() < until;) {
      // pg_locks spans the cluster: only a wait in this database counts, not
      // one of a test running beside this one.
      waiting = testing::MustExec(*pool,
                                  "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                                  "WHERE l.locktype = 'transactionid' AND NOT l.granted "
                                  "AND a.datname = current_database()")[0][0]
                    .as<int>() > 0;
      if (!waiting) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waiting) << p.Stderr();
    p.Signal(SIGTERM);
    if (round == 1) {
      // The tick resumes inside the grace and is still running when it ends.
      std::this_thread::sleep_for(500ms);
      holder->Rollback();
    }
    ASSERT_TRUE(p.WaitForStderr("Worker stopped gracefully", 10s)) << p.Stderr();
    holder->Rollback();  // the tick goes on while the process ends
    auto st = p.Wait(10s);
    ASSERT_TRUE(st) << p.Stderr();
    EXPECT_EQ(*st, 0) << p.Stderr();
    const std::string err = p.Stderr();
    for (const char* m : {"Shutting down worker...", "Worker stopped gracefully"}) {
      EXPECT_NE(err.find(m), std::string::npos) << m << "\n" << err;
    }
    const int done = testing::MustExec(*pool,
                                       "SELECT count(*) FROM attendance_recalc_requests WHERE work_date = $1 AND "
                                       "processed_seq = dirty_seq",
                                       date)[0][0]
                         .as<int>();
    EXPECT_GE(done, 9) << "the days before the held one were rebuilt";
    EXPECT_LT(done, 300) << "the tick was cut short";
  }
}

TEST_F(FrameTest, RefusesUnknownZoneAndUnreachableDatabase) {
  auto zone = testing::Run(Worker(), {}, {{"DATABASE_URL", *url_}, {"SITE_TIMEZONE", "Mars/Olympus"}});
  EXPECT_EQ(zone.status, 1);
  EXPECT_NE(zone.err.find(R"("message":"Invalid SITE_TIMEZONE")"), std::string::npos) << zone.err;
  EXPECT_NE(zone.err.find(R"("timezone":"Mars/Olympus")"), std::string::npos) << zone.err;

  auto down = testing::Run(Worker(), {}, {{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/none?sslmode=disable"}});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find(R"("message":"Database connection failed")"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("unable to ping database: "), std::string::npos) << down.err;
}

TEST_F(FrameTest, ConnectErrorsAndPoolLimit) {
  auto bad = db::Connect(5s, "postgres://admin:hunter2@[::1/db");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().text(), "unable to parse database url: ")) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << bad.error().text();

  std::string big = *url_ + "&pool_max_conns=50&pool_min_conns=40";
  auto pool = db::Connect(10s, big);
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ((*pool)->options().max_conns, 25);
  EXPECT_EQ((*pool)->options().min_conns, 5);
  std::vector<db::Conn> held;
  for (int i = 0; i < 25; ++i) {
    auto c = (*pool)->Acquire();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  EXPECT_EQ((*pool)->open_count(), 25);
  held.clear();
  (*pool)->Close();
}

}  // namespace
}  // namespace kestrelon
