// The pool, transactions and value conversions against a real server.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "db/db.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::db {
namespace {

class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    url_ = new std::string(testing::EmptyDatabase("db_layer"));
    auto pool = testing::OpenPool(*url_);
    testing::MustExec(*pool, "CREATE TABLE t (id int PRIMARY KEY, at timestamptz, d date)");
  }
  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    testing::MustExec(*pool_, "TRUNCATE t");
  }
  int Count() { return testing::MustExec(*pool_, "SELECT count(*) FROM t")[0][0].as<int>(); }
  static std::string* url_;
  std::shared_ptr<Pool> pool_;
};
std::string* DbTest::url_ = nullptr;

TEST_F(DbTest, UncommittedTransactionRollsBack) {
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (id) VALUES ($1)", 1));
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(DbTest, CommitAfterFailedStatementFails) {
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx->Exec("INSERT INTO t (id) VALUES ($1)", 1));
  auto dup = tx->Exec("INSERT INTO t (id) VALUES ($1)", 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlstate(), "23505");
  EXPECT_NE(dup.error().text().find("(SQLSTATE 23505)"), std::string::npos) << dup.error().text();
  auto commit = tx->Commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(Count(), 0);
  // The connection is usable again.
  auto tx2 = pool_->Begin();
  ASSERT_TRUE(tx2->Exec("INSERT INTO t (id) VALUES ($1)", 2));
  ASSERT_TRUE(tx2->Commit());
  EXPECT_EQ(Count(), 1);
}

TEST_F(DbTest, TimesAndDatesRoundTrip) {
  const Instant t = testing::At("2026-03-08T06:30:00.123456Z");
  testing::MustExec(*pool_, "INSERT INTO t (id, at, d) VALUES (1, $1, $2)", TimeParam(t),
                    DateParam(testing::Day("2026-03-08")));
  auto row = testing::MustExec(*pool_, "SELECT at, d, NULL::timestamptz FROM t")[0];
  EXPECT_EQ(GetTime(row[0]), t);
  EXPECT_EQ(GetDate(row[1]), testing::Day("2026-03-08"));
  EXPECT_FALSE(GetOptTime(row[2]));
  auto none = pool_->Exec("SELECT 1 WHERE false");
  ASSERT_TRUE(none);
  auto tx = pool_->Begin();
  auto missing = tx->ExecRow("SELECT 1 WHERE false");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoRows()));
}

TEST_F(DbTest, SessionAdvisoryLockExcludesOtherConnections) {
  auto a = pool_->Acquire();
  auto b = pool_->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(TryAdvisoryLock(*a, 31809), true);
  EXPECT_EQ(TryAdvisoryLock(*b, 31809), false);
  ASSERT_TRUE(AdvisoryUnlock(*a, 31809));
  EXPECT_EQ(TryAdvisoryLock(*b, 31809), true);
  ASSERT_TRUE(AdvisoryUnlock(*b, 31809));
}

// A pool of its own (min 2, max 8) whose clock the test moves; its sessions
// carry an application name so the server's view of them can be read.
class PoolLimits : public DbTest {
 protected:
  std::shared_ptr<Pool> Open(std::chrono::milliseconds sweep = std::chrono::hours(1)) {
    auto ci = ParseURL(*url_ + "&application_name=pool_limits");
    EXPECT_TRUE(ci);
    PoolOptions o;
    o.min_conns = 2;
    o.max_conns = 8;
    o.sweep_interval = sweep;
    o.now = [clock = now_] { return *clock; };
    auto p = Pool::Open(*ci, o, std::chrono::seconds(10));
    EXPECT_TRUE(p);
    return *p;
  }
  // The pids of the pool's sessions as the server sees them.
  std::set<int> Backends() {
    std::set<int> out;
    for (const auto& row :
         testing::MustExec(*pool_,
                           "SELECT pid FROM pg_stat_activity WHERE application_name = 'pool_limits' AND datname = "
                           "current_database()"))
      out.insert(row[0].as<int>());
    return out;
  }
  // Holds n connections at once, then returns them all to the pool.
  static void Burst(Pool& p, int n) {
    std::vector<Conn> held;
    for (int i = 0; i < n; ++i) {
      auto c = p.Acquire();
      ASSERT_TRUE(c) << c.error().text();
      held.push_back(std::move(*c));
    }
  }
  void TearDown() override {
    // Sessions of one test must not reach the next one's counts.
    testing::MustExec(*pool_,
                      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pool_limits' "
                      "AND datname = current_database()");
  }
  std::shared_ptr<Instant> now_ = std::make_shared<Instant>(SystemNow());
};

TEST_F(PoolLimits, IdleLimitReachesEveryIdleConnectionAndKeepsTheMinimum) {
  auto p = Open();
  Burst(*p, 6);
  ASSERT_EQ(p->open_count(), 6);
  // The most recently used connection is taken again and again; the five
  // below it in the idle stack are never looked at by Acquire.
  *now_ += std::chrono::minutes(10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Exec("SELECT 1"));
  *now_ += std::chrono::minutes(6);
  p->Sweep();
  EXPECT_EQ(p->open_count(), 2);
  EXPECT_EQ(Backends().size(), 2u);
  // The minimum outlives its idle time.
  *now_ += std::chrono::minutes(16);
  p->Sweep();
  EXPECT_EQ(p->open_count(), 2);
  p->Close();
}

TEST_F(PoolLimits, LifetimeReplacesEvenTheMinimum) {
  auto p = Open();
  p->Warm();
  const std::set<int> before = Backends();
  ASSERT_EQ(before.size(), 2u);
  *now_ += std::chrono::minutes(31);
  p->Sweep();
  EXPECT_EQ(p->open_count(), 2);
  const std::set<int> after = Backends();
  EXPECT_EQ(after.size(), 2u);
  for (int pid : after) EXPECT_FALSE(before.contains(pid)) << pid;
  p->Close();
}

TEST_F(PoolLimits, ConnectionsTheServerDroppedAreReplacedInTheBackground) {
  auto p = Open(std::chrono::milliseconds(50));
  p->Warm();
  const std::set<int> before = Backends();
  ASSERT_EQ(before.size(), 2u);
  testing::MustExec(*pool_,
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'pool_limits' AND "
                    "datname = current_database()");
  std::set<int> after;
  for (int i = 0; i < 200; ++i) {
    after = Backends();
    if (after.size() == 2 && !after.contains(*before.begin()) && !after.contains(*before.rbegin())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(after.size(), 2u);
  for (int pid : after) EXPECT_FALSE(before.contains(pid)) << pid;
  // Every request succeeds: no dead connection is handed out.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p->Exec("SELECT 1")) << i;
  p->Close();
  EXPECT_EQ(p->open_count(), 0);
}

}  // namespace
}  // namespace kestrelon::db
