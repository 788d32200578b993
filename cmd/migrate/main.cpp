// migrate: builds the database schema from the migration files.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "config/config.h"
#include "db/connect.h"
#include "log/log.h"
#include "migrate/migrate.h"

using namespace kestrelon;

int main(int argc, char** argv) {
  // Only the first argument is checked; any other argument is ignored.
  const bool reset = argc > 1 && std::strcmp(argv[1], "--reset") == 0;
  const config::Config cfg = config::Load();
  auto pool = db::Connect(std::chrono::seconds(120), cfg.DatabaseURL);
  if (!pool) log::Fatal().Err(pool.error()).Msg("database connection failed");

  if (reset) {
    auto name = (*pool)->Exec("SELECT current_database()");
    if (!name) log::Fatal().Err(name.error()).Msg("read database name");
    const std::string db_name = (*name)[0][0].c_str();
    // Reset is refused unless the connected database's name ends in _test or _e2e, because the
    // drop below removes everything in the public schema.
    if (!HasSuffix(db_name, "_test") && !HasSuffix(db_name, "_e2e")) {
      log::Fatal().Str("database", db_name).Msg("--reset only runs against databases ending in _test or _e2e");
    }
    auto conn = (*pool)->Acquire();
    if (!conn) log::Fatal().Err(conn.error()).Msg("reset schema");
    try {
      // The drop and re-create run without an explicit transaction. Any exception they throw
      // becomes a fatal log.
      pqxx::nontransaction tx(**conn);
      tx.exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    } catch (...) {
      log::Fatal().Err(db::CurrentError()).Msg("reset schema");
    }
  }

  const char* env_dir = std::getenv("MIGRATIONS_DIR");
  // An empty MIGRATIONS_DIR counts as unset; the default "migrations" is relative to the working
  // directory.
  const std::string dir = (env_dir && *env_dir) ? env_dir : "migrations";
  const auto files = migrate::ListMigrations(dir);
  if (files.empty()) log::Fatal().Str("dir", dir).Msg("no migrations found");

  // Each applied file is printed and flushed at once, so the output shows how far a failed run
  // got.
  auto ok = migrate::Apply(**pool, files, [](const std::string& name) {
    std::printf("applied %s\n", name.c_str());
    std::fflush(stdout);
  });
  if (!ok) {
    auto line = log::Fatal().Err(ok.error().error);
    // The file name is attached only to errors from applying a migration.
    if (ok.error().message == "apply migration") line.Str("file", ok.error().file);
    line.Msg(ok.error().message);
  }
  (*pool)->Close();
  return 0;
}
