// The migrate program end to end: file order, repeated runs, the --reset
// guard, an empty directory and a failing file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/pg.h"
#include "support/process.h"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the test's temporary directory.
std::string MakeDir(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("migrate_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::ofstream(fs::path(dir) / name, std::ios::binary) << text;
}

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
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    auto j = ParseJson(line);
    EXPECT_TRUE(j && j->is_object()) << "not a JSON line: " << line;
    if (j && j->is_object() && j->value("level", "") == "fatal") fatal = *j;
  }
  return fatal;
}

std::string MaintenanceURL() {
  const char* v = std::getenv("KS_TEST_DATABASE_URL");
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "KS_TEST_DATABASE_URL is not set";
    return "";
  }
  return v;
}

// The maintenance URL with its database replaced by db.
std::string URLFor(const std::string& db) {
  const std::string base = MaintenanceURL();
  const auto q = base.find('?');
  const std::string head = base.substr(0, q);
  const std::string query = q == std::string::npos ? "" : base.substr(q);
  return head.substr(0, head.rfind('/') + 1) + db + query;
}

// Creates (or re-creates) a database of exactly this name.
std::string CreateDatabase(const std::string& db) {
  pqxx::connection c(MaintenanceURL());
  pqxx::nontransaction tx(c);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db) + " WITH (FORCE)");
  tx.exec("CREATE DATABASE " + tx.quote_name(db));
  return URLFor(db);
}

void DropDatabase(const std::string& db) {
  pqxx::connection c(MaintenanceURL());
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
  const std::string dir = MakeDir("order");
  WriteFile(dir, "002_second.sql", "INSERT INTO steps (name) VALUES ('002');");
  WriteFile(dir, "010_third.sql", "INSERT INTO steps (name) VALUES ('010');");
  WriteFile(dir, "001_first.sql",
            "CREATE TABLE steps (seq serial PRIMARY KEY, name text NOT NULL);\n"
            "INSERT INTO steps (name) VALUES ('001');");
  // Byte order, not dictionary order: capitals sort before small letters.
  WriteFile(dir, "0a_small.sql", "INSERT INTO steps (name) VALUES ('0a');");
  WriteFile(dir, "0B_capital.sql", "INSERT INTO steps (name) VALUES ('0B');");
  // Neither a file without the .sql suffix nor a directory is a migration.
  WriteFile(dir, "003_notes.txt", "this is not SQL");
  WriteFile(dir, "004_upper.SQL", "this is not SQL either");
  WriteFile(dir, "005_backup.sql.bak", "nor this");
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
  const std::string dir = MakeDir("reset");
  WriteFile(dir, "001_fresh.sql", "CREATE TABLE IF NOT EXISTS fresh (id int);");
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
  const std::string dir = MakeDir("args");
  WriteFile(dir, "001_a.sql", "CREATE TABLE IF NOT EXISTS a (id int);");
  // --reset counts only as the first argument.
  auto r = RunMigrate(url, dir, {"--verbose", "--reset"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "applied 001_a.sql\n");
  EXPECT_TRUE(TableExists(url, "marker"));
}

TEST(Migrate, NoMigrationsFound) {
  const std::string url = testing::EmptyDatabase("migrate_none");
  const std::string only_others = MakeDir("none");
  WriteFile(only_others, "001_a.txt", "CREATE TABLE a (id int);");
  WriteFile(only_others, "README", "migrations go here");
  WriteFile(only_others, "002_b.SQL", "CREATE TABLE b (id int);");
  const std::string empty = MakeDir("empty");
  const std::string missing = MakeDir("missing") + "/does-not-exist";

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
  const std::string dir = MakeDir("fail");
  WriteFile(dir, "001_ok.sql", "CREATE TABLE first_ok (id int);");
  // The failing file's own earlier statement is rolled back with it: the file
  // runs as one implicit transaction.
  WriteFile(dir, "002_bad.sql",
            "CREATE TABLE half_built (id int);\n"
            "INSERT INTO no_such_table VALUES (1);");
  WriteFile(dir, "003_after.sql", "CREATE TABLE after_bad (id int);");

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
  WriteFile(dir, "002_bad.sql", "CREATE TABLE IF NOT EXISTS half_built (id int);");
  WriteFile(dir, "001_ok.sql", "CREATE TABLE IF NOT EXISTS first_ok (id int);");
  r = RunMigrate(url, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "applied 001_ok.sql\napplied 002_bad.sql\napplied 003_after.sql\n");
  EXPECT_TRUE(TableExists(url, "after_bad"));
}

TEST(Migrate, UnreachableDatabase) {
  const std::string dir = MakeDir("unreachable");
  WriteFile(dir, "001_a.sql", "SELECT 1;");
  // A closed port on the loopback interface refuses at once.
  auto r = RunMigrate("postgres://postgres@127.0.0.1:1/nothing?sslmode=disable", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FatalLine(r.err).value("message", ""), "database connection failed") << r.err;
}

}  // namespace
}  // namespace kestrelon
