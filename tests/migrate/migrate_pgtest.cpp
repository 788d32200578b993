// The migrate program end to end: file order, repeated runs, the --reset
// guard, an empty directory and a failing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/pg.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;

testing::RunResult RunMigrate(const std::string& url, const std::string& dir,
                              const std::vector<std::string>& args = {}) {
  // ENV is cleared so that a production setting of the caller cannot refuse the start.
  return testing::Run(testing::BinaryDir() + "/cmd/migrate/migrate", args,
                      {{"DATABASE_URL", url}, {"MIGRATIONS_DIR", dir}, {"ENV", ""}});
}

// Every standard error line must be a JSON object; returns the fatal one
// (an empty object when there is none).
Json FatalLine(const std::string& err) {
  Json fatal = Json::object();
  for (const auto& j : testing::LogLines(err)) {
    if (j.is_object() && j.value("level", "") == "fatal") fatal = j;
  }
  return fatal;
}

// Creates (or re-creates) a database of exactly this name.
std::string CreateDatabase(const std::string& db) {
  pqxx::connection c(testing::ClusterURL());
  pqxx::nontransaction tx(c);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db) + " WITH (FORCE)");
  tx.exec("CREATE DATABASE " + tx.quote_name(db));
  return testing::DatabaseURL(db);
}

void DropDatabase(const std::string& db) {
  pqxx::connection c(testing::ClusterURL());
  pqxx::nontransaction tx(c);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db) + " WITH (FORCE)");
}

// Runs one statement on a database and returns the first field as text
// ("" for no row or null).
std::string Query(const std::string& url, const std::string& sql) {
  pqxx::connection c(url);
  pqxx::nontransaction tx(c);
  auto r = tx.exec(sql);
  if (r.empty() || r[0][0].is_null()) return "";
  return r[0][0].c_str();
}

bool TableExists(const std::string& url, const std::string& table) {
  return Query(url, "SELECT to_regclass('public." + table + "') IS NOT NULL") == "t";
}

TEST(Migrate, AppliesFilesInByteOrderAndSkipsOthers) {
  const std::string url = testing::EmptyDatabase("migrate_order");
  const testing::TempDir tmp("migrate-order");
  const std::string dir = tmp.path();
  tmp.Write("002_second.sql", "INSERT INTO steps (name) VALUES ('002');");
  tmp.Write("010_third.sql", "INSERT INTO steps (name) VALUES ('010');");
  tmp.Write("001_first.sql",
            "CREATE TABLE steps (seq serial PRIMARY KEY, name text NOT NULL);\n"
            "INSERT INTO steps (name) VALUES ('001');");
  // Byte order, not dictionary order: capitals sort before small letters.
  tmp.Write("0a_small.sql", "INSERT INTO steps (name) VALUES ('0a');");
  tmp.Write("0B_capital.sql", "INSERT INTO steps (name) VALUES ('0B');");
  // Neither a file without the .sql suffix nor a directory is a migration.
  tmp.Write("003_notes.txt", "this is not SQL");
  tmp.Write("004_upper.SQL", "this is not SQL either");
  tmp.Write("005_backup.sql.bak", "nor this");
  fs::create_directory(fs::path(dir) / "006_directory.sql");

  auto r = RunMigrate(url, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "applied 001_first.sql\napplied 002_second.sql\napplied 010_third.sql\n"
            "applied 0B_capital.sql\napplied 0a_small.sql\n");
  EXPECT_TRUE(FatalLine(r.err).empty()) << r.err;
  EXPECT_EQ(Query(url, "SELECT string_agg(name, ',' ORDER BY seq) FROM steps"), "001,002,010,0B,0a");
}

TEST(Migrate, RealMigrationsRunTwice) {
  const std::string url = testing::EmptyDatabase("migrate_twice");
  const std::string dir = testing::SourceDir() + "/migrations";
  std::string first_out;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto r = RunMigrate(url, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only JSON lines on standard error: no "already exists" notices leak out.
    EXPECT_TRUE(FatalLine(r.err).empty()) << r.err;
    EXPECT_NE(r.out.find("applied 001_core.sql\n"), std::string::npos) << r.out;
    if (run == 1) first_out = r.out;
    EXPECT_EQ(r.out, first_out);
  }
  // Seed rows are not duplicated by the second run.
  EXPECT_EQ(Query(url, "SELECT count(*) FROM settings WHERE key = 'week_start_day'"), "1");
  EXPECT_EQ(Query(url, "SELECT count(*) FROM attendance_policies"), "1");
  EXPECT_TRUE(TableExists(url, "period_attendance_facts"));
}

TEST(Migrate, ResetOnlyOnTestAndE2EDatabases) {
  struct Case {
    std::string db;
    bool resets;
  };
  const std::vector<Case> cases = {
      {"migrate_reset_test", true},  {"migrate_reset_e2e", true},    {"migrate_test_middle", false},
      {"migrate_e2e_middle", false}, {"migrate_reset_test_", false},
  };
  const testing::TempDir tmp("migrate-reset");
  const std::string dir = tmp.path();
  tmp.Write("001_fresh.sql", "CREATE TABLE IF NOT EXISTS fresh (id int);");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    const std::string url = CreateDatabase(c.db);
    Query(url, "CREATE TABLE marker (id int); SELECT 1");

    auto r = RunMigrate(url, dir, {"--reset"});
    if (c.resets) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "applied 001_fresh.sql\n");
      EXPECT_FALSE(TableExists(url, "marker"));
      EXPECT_TRUE(TableExists(url, "fresh"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const Json fatal = FatalLine(r.err);
      EXPECT_EQ(fatal.value("message", ""), "--reset only runs against databases ending in _test or _e2e") << r.err;
      EXPECT_EQ(fatal.value("database", ""), c.db) << r.err;
      // Refused before touching anything: the schema and its tables are intact
      // and no migration ran.
      EXPECT_TRUE(TableExists(url, "marker"));
      EXPECT_FALSE(TableExists(url, "fresh"));
    }
    DropDatabase(c.db);
  }
}

TEST(Migrate, ArgumentsOtherThanResetAreIgnored) {
  const std::string url = testing::EmptyDatabase("migrate_args");
  Query(url, "CREATE TABLE marker (id int); SELECT 1");
  const testing::TempDir tmp("migrate-args");
  const std::string dir = tmp.path();
  tmp.Write("001_a.sql", "CREATE TABLE IF NOT EXISTS a (id int);");
  // --reset counts only as the first argument.
  auto r = RunMigrate(url, dir, {"--verbose", "--reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "applied 001_a.sql\n");
  EXPECT_TRUE(TableExists(url, "marker"));
}

TEST(Migrate, NoMigrationsFound) {
  const std::string url = testing::EmptyDatabase("migrate_none");
  const testing::TempDir only_others_tmp("migrate-none");
  const std::string only_others = only_others_tmp.path();
  only_others_tmp.Write("001_a.txt", "CREATE TABLE a (id int);");
  only_others_tmp.Write("README", "migrations go here");
  only_others_tmp.Write("002_b.SQL", "CREATE TABLE b (id int);");
  const testing::TempDir empty_tmp("migrate-empty");
  const std::string empty = empty_tmp.path();
  const std::string missing = empty_tmp / "does-not-exist";

  for (const std::string& dir : {only_others, empty, missing}) {
    SCOPED_TRACE(dir);
    auto r = RunMigrate(url, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const Json fatal = FatalLine(r.err);
    EXPECT_EQ(fatal.value("message", ""), "no migrations found") << r.err;
    EXPECT_EQ(fatal.value("dir", ""), dir) << r.err;
  }
  EXPECT_FALSE(TableExists(url, "a"));
}

TEST(Migrate, FailingFileStopsTheRun) {
  const std::string url = testing::EmptyDatabase("migrate_fail");
  const testing::TempDir tmp("migrate-fail");
  const std::string dir = tmp.path();
  tmp.Write("001_ok.sql", "CREATE TABLE first_ok (id int);");
  // The failing file's own earlier statement is rolled back with it: the file
  // runs as one implicit transaction.
  tmp.Write("002_bad.sql",
            "CREATE TABLE half_built (id int);\n"
            "INSERT INTO no_such_table VALUES (1);");
  tmp.Write("003_after.sql", "CREATE TABLE after_bad (id int);");

  auto r = RunMigrate(url, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "applied 001_ok.sql\n");
  const Json fatal = FatalLine(r.err);
  EXPECT_EQ(fatal.value("message", ""), "apply migration") << r.err;
  EXPECT_EQ(fatal.value("file", ""), dir + "/002_bad.sql") << r.err;
  EXPECT_NE(fatal.value("error", "").find("no_such_table"), std::string::npos) << r.err;

  EXPECT_TRUE(TableExists(url, "first_ok"));
  EXPECT_FALSE(TableExists(url, "half_built"));
  EXPECT_FALSE(TableExists(url, "after_bad"));

  // Once the file is fixed the next run applies everything (the first file again).
  tmp.Write("002_bad.sql", "CREATE TABLE IF NOT EXISTS half_built (id int);");
  tmp.Write("001_ok.sql", "CREATE TABLE IF NOT EXISTS first_ok (id int);");
  r = RunMigrate(url, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "applied 001_ok.sql\napplied 002_bad.sql\napplied 003_after.sql\n");
  EXPECT_TRUE(TableExists(url, "after_bad"));
}

TEST(Migrate, UnreachableDatabase) {
  const testing::TempDir tmp("migrate-unreachable");
  const std::string dir = tmp.path();
  tmp.Write("001_a.sql", "SELECT 1;");
  // A closed port on the loopback interface refuses at once.
  auto r = RunMigrate("postgres://postgres@127.0.0.1:1/nothing?sslmode=disable", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FatalLine(r.err).value("message", ""), "database connection failed") << r.err;
}

}  // namespace
}  // namespace kestrelon
