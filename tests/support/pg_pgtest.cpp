// The test databases themselves: copies of the migrated template, which test
// programs running side by side build once and rebuild when the migration
// files change.
#include "support/pg.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/seed.h"

namespace kestrelon::testing {
namespace {

std::string Query(const std::string& sql) {
  pqxx::connection c(ClusterURL());
  pqxx::nontransaction tx(c);
  auto r = tx.exec(sql);
  return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
}

std::string TemplateComment() {
  return Query("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = 'kestrelon_template'");
}

int64_t Tables(db::Pool& pool) { return CountRows(pool, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"); }

TEST(FreshDatabase, IsAMigratedCopyThatNobodyElseSees) {
  auto pool = OpenPool(FreshDatabase("support_copy"));
  EXPECT_GT(Tables(*pool), 20);
  const std::string user = InsertUser(*pool, {.username = "ann"});
  EXPECT_EQ(CountRows(*pool, "SELECT count(*) FROM users WHERE id = $1", user), 1);
  pool->Close();

  // A second copy starts from the template again, not from the first copy.
  auto again = OpenPool(FreshDatabase("support_copy"));
  EXPECT_EQ(CountRows(*again, "SELECT count(*) FROM users"), 0);
  again->Close();
  // Nobody connects to the template: a connection would make copying it fail.
  EXPECT_EQ(Query("SELECT datallowconn::text FROM pg_database WHERE datname = 'kestrelon_template'"), "false");
}

TEST(FreshDatabase, ProgramsSideBySideRebuildAStaleTemplate) {
  FreshDatabase("support_warm");  // the template exists and is current
  const std::string current = TemplateComment();
  ASSERT_TRUE(current.starts_with("migrations ")) << current;
  // As if the migration files had changed since the template was built.
  Query("COMMENT ON DATABASE kestrelon_template IS 'migrations stale'");
  const std::string before = Query("SELECT oid::text FROM pg_database WHERE datname = 'kestrelon_template'");

  // Each thread has its own session, as separate test programs would; without
  // the lock they would drop and create the template under each other.
  std::vector<std::string> urls(4);
  {
    std::vector<std::jthread> programs;
    for (size_t i = 0; i < urls.size(); ++i) {
      programs.emplace_back([&urls, i] { urls[i] = FreshDatabase("support_race_" + std::to_string(i)); });
    }
  }
  EXPECT_EQ(TemplateComment(), current);
  const std::string after = Query("SELECT oid::text FROM pg_database WHERE datname = 'kestrelon_template'");
  EXPECT_NE(after, before) << "the stale template was not rebuilt";
  for (const auto& url : urls) {
    auto pool = OpenPool(url);
    EXPECT_GT(Tables(*pool), 20) << url;
    pool->Close();
  }
}

}  // namespace
}  // namespace kestrelon::testing
