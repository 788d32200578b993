// Small helpers of the database benchmarks: a scratch database rebuilt from
// the migrations, statements that end the run on failure, and timing.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace kestrelon::bench {

// Ends the run with status 1 after printing what failed.
[[noreturn]] void Die(std::string_view what, const Error& err);
[[noreturn]] void Die(std::string_view what);

// Runs one statement on the pool (autocommit); ends the run on failure.
template <class... Args>
pqxx::result MustExec(db::Pool& pool, std::string_view sql, Args&&... args) {
  auto r = pool.Exec(sql, std::forward<Args>(args)...);
  if (!r) Die(sql, r.error());
  return *r;
}

// Opens the pool the programs use (25 connections at most) on url, and
// refuses any database whose name does not end in "_test" or "_bench":
// the benchmarks wipe it.
std::shared_ptr<db::Pool> OpenScratchDatabase(const std::string& url, std::string* name);

// Drops and re-creates the public schema, then applies every *.sql file of
// migrations_dir in name order.
void RebuildSchema(db::Pool& pool, const std::string& migrations_dir);

// The migrations directory: MIGRATIONS_DIR when set, else the source tree's.
std::string MigrationsDir(const char* source_default);

// An integer setting from the environment, or def when unset or malformed.
int64_t EnvInt(const char* name, int64_t def);

using Clock = std::chrono::steady_clock;

inline double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Per-item timings of one measurement.
struct Samples {
  std::vector<double> ms;
  double Mean() const;
  double Percentile(double p) const;  // p in [0, 100], nearest rank
  double Total() const;
};

// Processor time spent by this program and by the database server's backends
// of the benchmark database, so that a figure can be read apart from the wait
// for a busy machine's processors. The backends are found through
// pg_stat_activity and read from /proc, which works only when the server runs
// on this host and its processes are readable (else server time is unknown).
struct CpuSnapshot {
  double client_ms = 0;
  std::map<int, double> backend_ms;  // by backend pid
  bool backends_readable = true;
};
CpuSnapshot TakeCpu(db::Pool& pool);
struct CpuSpent {
  double client_ms = 0;
  std::optional<double> server_ms;  // none when the backends could not be read
  std::optional<double> Total() const {
    if (!server_ms) return std::nullopt;
    return client_ms + *server_ms;
  }
};
CpuSpent CpuBetween(const CpuSnapshot& before, const CpuSnapshot& after);

}  // namespace kestrelon::bench
