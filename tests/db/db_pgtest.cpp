// The pool, transactions and value conversions against a real server.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrelon::db
