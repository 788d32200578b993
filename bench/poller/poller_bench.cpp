// poller_bench: how fast punches travel from simulated clocks through the
// poller (journal append and sync, one ledger transaction per punch, the
// acknowledgement) into the raw punch ledger, beside pgbench's rate for
// single-row insert transactions of the same table in the same run; and poll
// cycles over many clocks, empty and full: their wall time against the slowest
// clock's poll of the same cycle, with the device locks taken on the process's
// lasting lock sessions and, side by side, on a session of their own per lock
// (the former way).
//
//   DATABASE_URL=postgres://...:PORT/poller_bench poller_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations. -help lists the flags.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_db.h"
#include "cli/flags.h"
#include "clock/device_lock.h"
#include "clock/store.h"
#include "clockpoller/poller.h"
#include "clocksim/sim.h"
#include "common/text.h"
#include "journal/journal.h"
#include "log/log.h"

using namespace kestrelon;
using bench::Clock;
using bench::MustExec;

namespace {

struct Options {
  int64_t punches = 0;       // per clock in the ingest runs
  int64_t parallel = 0;      // clocks of the parallel ingest run
  int64_t pgbench_secs = 0;  // length of each pgbench run
  int64_t cycle_clocks = 0;
  int64_t cycle_punches = 0;
  int64_t cycle_users = 0;
  int64_t cycle_rounds = 0;
  std::string pgbench;
};

std::vector<anviz::Record> Punches(int64_t n, uint64_t first_user) {
  std::vector<anviz::Record> out;
  const Instant start = *ParseRFC3339("2026-01-05T06:00:00Z");
  for (int64_t i = 0; i < n; ++i) {
    anviz::Record r;
    r.UserCode = first_user + static_cast<uint64_t>(i % 500);
    r.PunchedAt = start + std::chrono::seconds(7 * i);
    r.Type = static_cast<uint8_t>(i % 2);
    out.push_back(r);
  }
  return out;
}

std::vector<clocksim::StaffEntry> Users(int64_t n) {
  std::vector<clocksim::StaffEntry> out;
  for (int64_t i = 0; i < n; ++i) {
    clocksim::StaffEntry s;
    s.user_code = static_cast<uint64_t>(i + 1);
    s.name = "Employee " + std::to_string(i + 1);
    s.fingers = 1;
    out.push_back(s);
  }
  return out;
}

void ResetTables(db::Pool& pool) {
  MustExec(pool,
           "TRUNCATE devices, clock_raw_punches, clock_raw_punch_state, device_poll_outages, "
           "device_user_inventory CASCADE");
}

std::string RegisterDevice(db::Pool& pool, const std::string& name, uint16_t port, uint32_t code) {
  auto r = MustExec(pool,
                    "INSERT INTO devices (name, ip_address, tcp_port, device_code, is_active) "
                    "VALUES ($1, '127.0.0.1', $2, $3, true) RETURNING id",
                    name, static_cast<int>(port), static_cast<int>(code));
  return r[0][0].as<std::string>();
}

// pgbench's transactions per second for single-row inserts into the raw
// punch ledger, each its own transaction, from the given number of clients.
double PgbenchInserts(const Options& o, db::Pool& pool, const std::string& url, int clients) {
  ResetTables(pool);
  const std::string device = RegisterDevice(pool, "pgbench", 1, 1);
  const std::string script = (std::filesystem::temp_directory_path() / "poller_bench_insert.sql").string();
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) bench::Die("write the pgbench script");
    std::fprintf(f,
                 "\\set code random(1, 500)\n"
                 "INSERT INTO clock_raw_punches (device_id, clock_user_code, record_time, punch_type, punch_state, "
                 "work_type, raw_hash) VALUES ('%s', :code, now(), 0, 0, 0, md5(random()::text || :client_id));\n",
                 device.c_str());
    std::fclose(f);
  }
  const std::string cmd = o.pgbench + " -n -M extended -f " + script + " -c " + std::to_string(clients) + " -j " +
                          std::to_string(std::min(clients, 2)) + " -T " + std::to_string(o.pgbench_secs) + " '" + url +
                          "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) bench::Die("run pgbench");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  std::optional<double> tps;
  for (const auto& line : Split(out, '\n')) {
    if (HasPrefix(line, "tps = ")) tps = std::strtod(line.c_str() + 6, nullptr);
  }
  if (status != 0 || !tps) bench::Die("pgbench: " + out);
  return *tps;
}

struct CycleFigures {
  double wall_s = 0;
  int64_t stored = 0;
  int polls = 0;
  int failed = 0;
  double slowest_s = 0;
  double median_s = 0;
  double last_start_s = 0;  // from the cycle's start to its last poll's
};

// Registers the clocks as devices and runs one poll cycle over them, its
// device locks on the given sessions (the pool's when empty).
CycleFigures RunCycle(db::Pool& pool, const std::shared_ptr<db::Pool>& shared, const clock::Service& svc,
                      const std::vector<clocksim::ClockConfig>& clocks, const std::string& journal_dir,
                      std::shared_ptr<clock::LockSessions> locks = nullptr) {
  ResetTables(pool);
  std::filesystem::remove_all(journal_dir);
  clocksim::Server server;
  for (const auto& cfg : clocks) {
    auto c = server.Add(cfg);
    if (!c) bench::Die("start a simulated clock", c.error());
    RegisterDevice(pool, "Clock " + std::to_string((*c)->config().device_code), (*c)->port(),
                   (*c)->config().device_code);
  }
  std::mutex mu;
  std::vector<double> took;
  double last_start_s = 0;
  Clock::time_point start;
  int failed = 0;
  clockpoller::Options opts;
  opts.on_poll = [&](const models::Device&, std::chrono::nanoseconds d, bool ok) {
    std::lock_guard lock(mu);
    took.push_back(std::chrono::duration<double>(d).count());
    last_start_s = std::max(last_start_s, std::chrono::duration<double>(Clock::now() - d - start).count());
    failed += ok ? 0 : 1;
  };
  opts.device_locks = std::move(locks);
  clockpoller::Poller poller(shared, svc, std::make_shared<journal::Writer>(journal_dir), 60, opts);
  start = Clock::now();
  poller.RunCycle();
  CycleFigures f;
  f.wall_s = bench::MillisSince(start) / 1000.0;
  server.Stop();
  f.stored = MustExec(pool, "SELECT count(*) FROM clock_raw_punches")[0][0].as<int64_t>();
  std::sort(took.begin(), took.end());
  f.polls = static_cast<int>(took.size());
  f.last_start_s = last_start_s;
  f.failed = failed;
  if (!took.empty()) {
    f.slowest_s = took.back();
    f.median_s = took[took.size() / 2];
  }
  return f;
}

std::vector<clocksim::ClockConfig> Clocks(int64_t count, int64_t punches, int64_t users) {
  std::vector<clocksim::ClockConfig> out;
  for (int64_t i = 0; i < count; ++i) {
    clocksim::ClockConfig cfg;
    cfg.device_code = static_cast<uint32_t>(i + 1);
    cfg.zone = "America/Jamaica";
    cfg.records = Punches(punches, 1000 * static_cast<uint64_t>(i + 1));
    cfg.staff = Users(users);
    out.push_back(std::move(cfg));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  cli::FlagSet flags("poller_bench");
  flags.Int("punches", &o.punches, 3000, "punches held by each clock in the ingest runs");
  flags.Int("parallel", &o.parallel, 8, "clocks (and pgbench clients) of the parallel ingest run");
  flags.Int("pgbench-seconds", &o.pgbench_secs, 10, "length of each pgbench run");
  flags.Int("cycle-clocks", &o.cycle_clocks, 100, "clocks of the measured poll cycles");
  flags.Int("cycle-punches", &o.cycle_punches, 20, "new punches per clock in the full poll cycle");
  flags.Int("cycle-users", &o.cycle_users, 30, "enrolled users per clock in the full poll cycle");
  flags.Int("cycle-rounds", &o.cycle_rounds, 3, "rounds of each poll cycle and way of locking");
  flags.String("pgbench", &o.pgbench, "pgbench", "the pgbench program");
  cli::ParseOrExit(flags, argc, argv);
  o.cycle_rounds = std::max<int64_t>(o.cycle_rounds, 1);

  const char* url_env = std::getenv("DATABASE_URL");
  if (url_env == nullptr || *url_env == '\0') bench::Die("DATABASE_URL is not set");
  const std::string url = url_env;
  log::SetSink([](std::string_view line) {
    if (line.find(R"("level":"warn")") != std::string_view::npos ||
        line.find(R"("level":"error")") != std::string_view::npos) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  std::string db_name;
  auto pool = bench::OpenScratchDatabase(url, &db_name);
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));
  const clock::Service svc(pool, *Zone::Load("America/Jamaica"));
  const std::string journal_dir = (std::filesystem::temp_directory_path() / "poller_bench_journal").string();

  std::printf("poller_bench on %s (journal in %s, synced per batch)\n\n", db_name.c_str(), journal_dir.c_str());
  std::printf("Punch ingest, simulated clocks to the ledger, against pgbench single-row inserts into the same table\n");
  std::printf("%-10s %-9s %12s %14s %12s %8s\n", "clocks", "punches", "ingest s", "ingest /s", "pgbench tps", "ratio");
  for (int64_t clocks : {int64_t{1}, o.parallel}) {
    const double tps = PgbenchInserts(o, *pool, url, static_cast<int>(clocks));
    const auto f = RunCycle(*pool, pool, svc, Clocks(clocks, o.punches, 0), journal_dir);
    const int64_t want = clocks * o.punches;
    if (f.stored != want || f.failed != 0) {
      bench::Die("ingest stored " + std::to_string(f.stored) + " of " + std::to_string(want) + " punches, " +
                 std::to_string(f.failed) + " polls failed");
    }
    const double rate = static_cast<double>(f.stored) / f.wall_s;
    std::printf("%-10" PRId64 " %-9" PRId64 " %12.2f %14.0f %12.0f %8.3f\n", clocks, want, f.wall_s, rate, tps,
                rate / tps);
  }

  // Both ways of locking run round by round in alternation, so that each
  // meets the machine in the same states; the lasting sessions are opened by
  // the first round and kept, as a poller keeps them from cycle to cycle.
  auto lasting = clock::LockSessions::Make(pool->conninfo());
  auto per_lock = clock::LockSessions::Make(pool->conninfo(), 0);
  std::printf("\nPoll cycles over %" PRId64 " clocks, each the median of %" PRId64
              " rounds; ratio: the cycle's wall time to its slowest clock's poll; last start: when its last\n"
              "poll began (the cycle starts a thread per clock)\n",
              o.cycle_clocks, o.cycle_rounds);
  std::printf("%-30s %-17s %8s %10s %9s %13s %7s\n", "cycle", "device locks", "wall s", "slowest s", "median s",
              "last start s", "ratio");
  struct Kind {
    std::string name;
    int64_t punches;
    int64_t users;
  };
  const Kind kinds[] = {
      {"empty", 0, 0},
      {"full (" + std::to_string(o.cycle_punches) + " punches, " + std::to_string(o.cycle_users) + " users)",
       o.cycle_punches, o.cycle_users},
  };
  struct Summary {
    std::string name;
    double speedup;
    double alone_s;
    double cycle_s;
  };
  std::vector<Summary> speedups;
  for (const auto& k : kinds) {
    const auto clocks = Clocks(o.cycle_clocks, k.punches, k.users);
    std::vector<CycleFigures> rounds[2];
    for (int64_t i = 0; i < o.cycle_rounds; ++i) {
      for (int way = 0; way < 2; ++way) {
        const auto c = RunCycle(*pool, pool, svc, clocks, journal_dir, way == 0 ? lasting : per_lock);
        if (c.failed != 0 || c.stored != o.cycle_clocks * k.punches) {
          bench::Die("the cycle stored " + std::to_string(c.stored) + " punches, " + std::to_string(c.failed) +
                     " polls failed");
        }
        rounds[way].push_back(c);
      }
    }
    double median_wall[2];
    for (int way = 0; way < 2; ++way) {
      auto& r = rounds[way];
      std::sort(r.begin(), r.end(), [](const CycleFigures& a, const CycleFigures& b) { return a.wall_s < b.wall_s; });
      const CycleFigures& m = r[r.size() / 2];
      median_wall[way] = m.wall_s;
      std::printf("%-30s %-17s %8.3f %10.3f %9.3f %13.3f %7.2f\n", k.name.c_str(),
                  way == 0 ? "lasting sessions" : "session per lock", m.wall_s, m.slowest_s, m.median_s, m.last_start_s,
                  m.wall_s / m.slowest_s);
    }
    // One of these clocks polled alone: what the cycle would take if its
    // clocks cost each other nothing.
    std::vector<double> alone;
    for (int64_t i = 0; i < o.cycle_rounds; ++i) {
      alone.push_back(RunCycle(*pool, pool, svc, Clocks(1, k.punches, k.users), journal_dir, lasting).slowest_s);
    }
    std::sort(alone.begin(), alone.end());
    speedups.push_back({k.name, median_wall[0] / median_wall[1], alone[alone.size() / 2], median_wall[0]});
  }
  for (const auto& f : speedups) {
    std::printf(
        "%s: lasting sessions take %.2f of the time of a session per lock; one clock alone %.3f s, "
        "the cycle %.0f times that\n",
        f.name.c_str(), f.speedup, f.alone_s, f.cycle_s / f.alone_s);
  }
  std::printf("lock sessions open after the cycles: %d lasting, %d per lock\n", lasting->open_sessions(),
              per_lock->open_sessions());
  std::filesystem::remove_all(journal_dir);
  pool->Close();
  return 0;
}
