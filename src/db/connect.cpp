/*
 * Opens the shared pool from a URL: parse, open, ping, then fill it to its minimum. Each failure
 * is returned with its own prefix.
 */
#include "db/connect.h"

#include "log/log.h"

namespace kestrelon::db {

Result<std::shared_ptr<Pool>> Connect(std::chrono::seconds timeout, std::string_view database_url) {
  auto conninfo = ParseURL(database_url);
  if (!conninfo) return Fail("unable to parse database url: ", conninfo.error());
  auto pool = Pool::Open(*conninfo, PoolOptions{}, timeout);
  if (!pool) return Fail("unable to create connection pool: ", pool.error());
  if (auto ok = (*pool)->Ping(); !ok) {
    (*pool)->Close();
    return Fail("unable to ping database: ", ok.error());
  }
  (*pool)->Warm();
  log::Info().Msg("Successfully connected to PostgreSQL database pool");
  return *pool;
}

}  // namespace kestrelon::db
