/*
 * Implements the benchmark helpers: ending a run on failure, opening and wiping a scratch
 * database, rebuilding it from the migrations, reading settings from the environment, nearest-rank
 * statistics over timing samples, and processor time of this program and of the database backends.
 * OpenScratchDatabase holds the only check of the database name, so it has to come before
 * RebuildSchema. CpuBetween subtracts two TakeCpu snapshots taken around a window.
 */
#include "bench_db.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

#include "common/text.h"
#include "db/connect.h"
#include "migrate/migrate.h"

namespace kestrelon::bench {

// what is printed with %.*s and its size, so it need not be null-terminated. std::exit then ends
// the process with status 1 without unwinding the stack.
void Die(std::string_view what, const Error& err) {
  std::fprintf(stderr, "benchmark failed: %.*s: %s\n", static_cast<int>(what.size()), what.data(), err.text().c_str());
  std::exit(1);
}

void Die(std::string_view what) {
  std::fprintf(stderr, "benchmark failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// The name checked is the one the server reports through current_database(), not one parsed from
// url. Any failure here ends the run.
std::shared_ptr<db::Pool> OpenScratchDatabase(const std::string& url, std::string* name) {
  auto pool = db::Connect(std::chrono::seconds(10), url);
  if (!pool) Die("connect", pool.error());
  auto r = (*pool)->Exec("SELECT current_database()");
  if (!r) Die("read the database name", r.error());
  *name = (*r)[0][0].c_str();
  if (!HasSuffix(*name, "_test") && !HasSuffix(*name, "_bench")) {
    Die("refusing to wipe database \"" + *name + "\": its name must end in _test or _bench");
  }
  return *pool;
}

void RebuildSchema(db::Pool& pool, const std::string& migrations_dir) {
  // The cascade notices are silenced for this statement only: the connection
  // goes back to the pool afterwards.
  auto conn = pool.Acquire();
  if (!conn) Die("acquire a connection", conn.error());
  try {
    // The four statements go out in one exec outside a transaction. CASCADE removes every object
    // of public along with the schema.
    pqxx::nontransaction tx(**conn);
    tx.exec(
        "SET client_min_messages = warning; DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public; "
        "RESET client_min_messages");
  } catch (...) {
    // db::CurrentError turns the exception in flight into an Error for the message.
    Die("reset the public schema", db::CurrentError());
  }
  const auto files = migrate::ListMigrations(migrations_dir);
  // An empty list ends the run rather than leaving a database with no tables.
  if (files.empty()) Die("no migration files in " + migrations_dir);
  // The progress callback does nothing, so applied files are not reported.
  auto ok = migrate::Apply(pool, files, [](const std::string&) {});
  if (!ok) Die(ok.error().message + " " + ok.error().file, ok.error().error);
}

std::string MigrationsDir(const char* source_default) {
  const char* env = std::getenv("MIGRATIONS_DIR");
  // An empty MIGRATIONS_DIR counts as unset.
  return env != nullptr && *env != '\0' ? env : source_default;
}

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  // An unset variable gives def, and so does text ParseInt rejects.
  if (v == nullptr) return def;
  auto n = ParseInt(v);
  return n ? *n : def;
}

double Samples::Mean() const { return ms.empty() ? 0 : Total() / static_cast<double>(ms.size()); }

double Samples::Total() const { return std::accumulate(ms.begin(), ms.end(), 0.0); }

// Nearest rank on a sorted copy: rank = ceil(p / 100 * n), clamped to 1..n. With 30 samples, p50
// is the 15th smallest, p95 the 29th, p100 the largest and p0 the smallest. No samples gives 0.
double Samples::Percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

namespace {

double Millis(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

// Processor time of a postgres process: the scheduler's run time in
// nanoseconds (/proc/PID/schedstat), else user plus system time in clock ticks
// (/proc/PID/stat, fields 14 and 15); none when the process is not a readable
// postgres process.
std::optional<double> ProcessMillis(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream comm(dir + "/comm");
  std::string name;
  // comm must start with postgres; any other process, or one whose comm cannot be read, gives
  // none.
  if (!std::getline(comm, name) || name.rfind("postgres", 0) != 0) return std::nullopt;
  std::ifstream sched(dir + "/schedstat");
  // The first schedstat field is run time in nanoseconds, divided by 1e6 for milliseconds.
  if (double ns = 0; sched >> ns) return ns / 1e6;
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the closing parenthesis and the blank after it, so the stream starts at field 3. Fields
  // 14 and 15 (user and system ticks) are summed.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  // Ticks to milliseconds: 250 ticks at 100 ticks a second give 2500 ms.
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

CpuSnapshot TakeCpu(db::Pool& pool) {
  CpuSnapshot s;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  s.client_ms = Millis(self.ru_utime) + Millis(self.ru_stime);
  // Lists every backend connected to this database, including the one running this query.
  auto pids = pool.Exec("SELECT pid FROM pg_stat_activity WHERE datname = current_database()");
  if (!pids) {
    s.backends_readable = false;
    return s;
  }
  for (const auto& row : *pids) {
    const int pid = row[0].as<int>();
    auto ms = ProcessMillis(pid);
    // One unreadable backend makes the whole snapshot's server time unknown. Reading stops there,
    // so backend_ms may be partial.
    if (!ms) {
      s.backends_readable = false;
      break;
    }
    s.backend_ms[pid] = *ms;
  }
  return s;
}

CpuSpent CpuBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
  CpuSpent c;
  c.client_ms = after.client_ms - before.client_ms;
  if (!before.backends_readable || !after.backends_readable) return c;
  // A backend that ended in between is lost; the pool keeps its connections
  // for far longer than one run.
  double server = 0;
  for (const auto& [pid, ms] : after.backend_ms) {
    auto it = before.backend_ms.find(pid);
    // A pid missing from before counts its whole time, as if it were at 0 before the window.
    server += ms - (it == before.backend_ms.end() ? 0 : it->second);
  }
  c.server_ms = server;
  return c;
}

}  // namespace kestrelon::bench
