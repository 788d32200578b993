// Scanning rows into records, array parameters and the lock registry against
// a real server.
#include <gtest/gtest.h>

#include "db/locks.h"
#include "db/params.h"
#include "db/scan.h"
#include "db/sqlstate.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::db {
namespace {

// A record read from one row of items. ScanItem reads column 0 as id and column 1 as name, so
// queries must select the columns in the order of kItemColumns.
struct Item {
  int id = 0;
  std::string name;
};
constexpr std::string_view kItemColumns = "id, name";
// as<std::string>() on a NULL name throws inside the library, and the tests use row 3 to trigger
// that.
Item ScanItem(const pqxx::row& r) { return {r[0].as<int>(), r[1].as<std::string>()}; }

class ScanTest : public ::testing::Test {
 protected:
  // The database and table are created once per suite. url_ is a heap pointer kept for the whole
  // suite and read by every SetUp.
  static void SetUpTestSuite() {
    url_ = new std::string(testing::EmptyDatabase("db_scan"));
    auto pool = testing::OpenPool(*url_);
    testing::MustExec(*pool, "CREATE TABLE items (id int PRIMARY KEY, name text)");
  }
  // Each test gets a fresh pool and the same three rows, with row 3 having a NULL name, so one
  // test's changes never reach the next.
  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    testing::MustExec(*pool_, "TRUNCATE items");
    testing::MustExec(*pool_, "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, NULL)");
  }
  static std::string* url_;
  std::shared_ptr<Pool> pool_;
};
std::string* ScanTest::url_ = nullptr;

// ScanAll accepts either the pool or a transaction, and binds any further arguments as $1, $2 and
// so on.
TEST_F(ScanTest, AllRowsOnPoolAndTransaction) {
  const std::string sql = "SELECT " + std::string(kItemColumns) + " FROM items WHERE name IS NOT NULL ORDER BY id";
  auto items = ScanAll(*pool_, sql, ScanItem);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].name, "two");

  auto tx = pool_->Begin();
  ASSERT_TRUE(tx);
  // $1 is bound to 1 and id 3 has a NULL name, so only id 2 is left.
  auto in_tx = ScanAll(*tx, "SELECT id, name FROM items WHERE id > $1 AND name IS NOT NULL", ScanItem, 1);
  ASSERT_TRUE(in_tx);
  ASSERT_EQ(in_tx->size(), 1u);
  EXPECT_EQ((*in_tx)[0].id, 2);
}

TEST_F(ScanTest, LibraryExceptionsBecomeErrors) {
  // A NULL text read with as<std::string>() throws inside the library.
  auto bad = ScanAll(*pool_, "SELECT id, name FROM items ORDER BY id", ScanItem);
  ASSERT_FALSE(bad);
  // An exception thrown while scanning a row comes back as a kDatabase error instead of
  // propagating out of ScanAll.
  EXPECT_EQ(bad.error().kind(), ErrorKind::kDatabase);
  EXPECT_FALSE(bad.error().text().empty());

  // A failed query keeps its SQLSTATE; inside a transaction the commit then fails.
  auto tx = pool_->Begin();
  auto missing = ScanAll(*tx, "SELECT id, name FROM nowhere", ScanItem);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sqlstate(), "42P01");
  // The failed statement leaves the transaction aborted, so Commit reports failure.
  EXPECT_FALSE(tx->Commit());
}

// ScanOne treats zero rows as an error that matches ErrNoRows. ScanFirst returns success with an
// empty optional for zero rows, but it still fails when the row it finds does not convert.
TEST_F(ScanTest, OneRowAndFirstRow) {
  auto one = ScanOne(*pool_, "SELECT id, name FROM items WHERE id = $1", ScanItem, 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "two");
  auto none = ScanOne(*pool_, "SELECT id, name FROM items WHERE id = $1", ScanItem, 9);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows()));
  EXPECT_EQ(none.error().text(), "no rows in result set");

  auto first = ScanFirst(*pool_, "SELECT id, name FROM items WHERE id = $1", ScanItem, 9);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto thrown = ScanFirst(*pool_, "SELECT id, name FROM items WHERE id = $1", ScanItem, 3);
  ASSERT_FALSE(thrown) << "a NULL name does not convert";
}

// When the scanner returns a Result, ScanAll stops at the first failing row and passes that error
// through unchanged. ScanOne on a row that scans cleanly succeeds.
TEST_F(ScanTest, FallibleScanEndsWithItsError) {
  auto scan = [](const pqxx::row& r) -> Result<Item> {
    if (r[1].is_null()) return Fail(Error::Plain("item " + std::to_string(r[0].as<int>()) + " has no name"));
    return ScanItem(r);
  };
  auto all = ScanAll(*pool_, "SELECT id, name FROM items ORDER BY id", scan);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "item 3 has no name");
  auto one = ScanOne(*pool_, "SELECT id, name FROM items WHERE id = 1", scan);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "one");
}

TEST_F(ScanTest, ArrayParamRoundTrips) {
  const std::vector<std::string> texts = {"plain",    "a,b", "{brace}", "quote\"d", "back\\slash",
                                          " blanks ", "",    "NULL",    "ünï",      "new\nline"};
  // Unnesting WITH ORDINALITY and ordering by n returns the elements in vector order. The test
  // checks that commas, braces, quotes, backslashes, blanks, the empty string, the word NULL,
  // non-ASCII text and newlines all survive the array literal.
  auto back = ScanAll(
      *pool_, "SELECT t FROM unnest($1::text[]) WITH ORDINALITY AS u(t, n) ORDER BY n",
      [](const pqxx::row& r) { return r[0].as<std::string>(); }, ArrayParam(texts));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, texts);

  // An empty vector renders as "{}", and the server reads it as an array of cardinality 0.
  EXPECT_EQ(ArrayParam(std::vector<std::string>{}), "{}");
  auto empty = pool_->Exec("SELECT cardinality($1::text[])", ArrayParam(std::vector<std::string>{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)[0][0].as<int>(), 0);

  auto ints = pool_->Exec("SELECT array_to_string($1::bigint[], '|')", ArrayParam(std::vector<int64_t>{-1, 0, 42}));
  ASSERT_TRUE(ints);
  EXPECT_STREQ((*ints)[0][0].c_str(), "-1|0|42");

  auto uuids = pool_->Exec("SELECT ($1::uuid[])[2]::text",
                           ArrayParam(std::vector<std::string>{"6f1c2b1e-0000-4000-8000-000000000001",
                                                               "6f1c2b1e-0000-4000-8000-000000000002"}));
  ASSERT_TRUE(uuids);
  EXPECT_STREQ((*uuids)[0][0].c_str(), "6f1c2b1e-0000-4000-8000-000000000002");

  auto nulls = pool_->Exec("SELECT array_position($1::text[], NULL), ($1::text[])[1]",
                           ArrayParam(std::vector<std::optional<std::string>>{"x", std::nullopt}));
  ASSERT_TRUE(nulls);
  // array_position finds NULL at index 2, so std::nullopt became a real SQL NULL rather than the
  // text "NULL".
  EXPECT_EQ((*nulls)[0][0].as<int>(), 2);
  EXPECT_STREQ((*nulls)[0][1].c_str(), "x");
}

TEST_F(ScanTest, NamedSqlstates) {
  auto dup = pool_->Exec("INSERT INTO items VALUES (1, 'again')");
  ASSERT_FALSE(dup);
  // An error's sqlstate compares equal to the matching named constant.
  EXPECT_EQ(dup.error().sqlstate(), sqlstate::kUniqueViolation);
  auto bad = pool_->Exec("SELECT 'x'::int");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate(), sqlstate::kInvalidTextRepresentation);
}

// The key is the employee id, an underscore and the ISO date. While transaction a holds the lock
// from LockEmployeeDay, a try-lock on hashtext of the same key from transaction b fails. The same
// try-lock on the next day's key succeeds.
TEST_F(ScanTest, EmployeeDayLockSerialisesTransactions) {
  const Date d = testing::Day("2026-05-04");
  const std::string emp = "6f1c2b1e-0000-4000-8000-000000000001";
  EXPECT_EQ(locks::EmployeeDayKey(emp, d), emp + "_2026-05-04");
  auto a = pool_->Begin();
  ASSERT_TRUE(locks::LockEmployeeDay(*a, emp, d));
  auto b = pool_->Begin();
  auto held = b->Exec("SELECT pg_try_advisory_xact_lock(hashtext($1))", locks::EmployeeDayKey(emp, d));
  ASSERT_TRUE(held);
  EXPECT_FALSE((*held)[0][0].as<bool>()) << "the same key is taken";
  auto other =
      b->Exec("SELECT pg_try_advisory_xact_lock(hashtext($1))", locks::EmployeeDayKey(emp, testing::Day("2026-05-05")));
  EXPECT_TRUE((*other)[0][0].as<bool>());
  ASSERT_TRUE(a->Commit());
}

}  // namespace
}  // namespace kestrelon::db
