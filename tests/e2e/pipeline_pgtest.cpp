// From a simulated clock to an attendance day: clocksim -> poller -> worker,
// each a real process, on a real database.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/pg.h"
#include "support/process.h"
#include "support/seed.h"
#include "support/temp_dir.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::MustExec;

// Starts the clock simulator, poller and worker as separate processes on a fresh database. It then
// waits for E1's day on 2026-12-15 to read present. Clock user "2" is never mapped, so its punch
// must stay held rather than reach a day.
TEST(Pipeline, ClockPunchesBecomeAnAttendanceDay) {
  const std::string url = testing::FreshDatabase("e2e_pipeline");
  auto pool = testing::OpenPool(url);
  const std::string bin = testing::BinaryDir();
  const testing::TempDir tmp("ks-e2e");
  const std::string dir = tmp.path();
  // The journal directory is made before the processes start, because the count at the end walks
  // it with directory_iterator, which throws on a missing directory.
  std::filesystem::create_directories(dir + "/journal");
  // Wall times of the clock, in the site zone (UTC-5).
  tmp.Write("records.csv", "1,2026-12-15 07:58:00,0,0\n1,2026-12-15 16:03:00,0,1\n2,2026-12-15 09:00:00,0,0\n");

  // With port=0 the listening port is read back from the simulator's stdout below. code=7 matches
  // the device_code of the device row inserted afterwards.
  auto sim = testing::Process::Start(bin + "/tools/clocksim/clocksim",
                                     {"--clock", "port=0,code=7,zone=America/Jamaica,records=" + dir +
                                                     "/records.csv,"
                                                     "staff=gen:3"},
                                     {});
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::smatch m;
  std::string out;
  const std::regex listening(R"(listening 127\.0\.0\.1:(\d+))");
  // Polls stdout every 50 ms for up to 15 s, stopping once both the listening line and "ready"
  // have appeared.
  while (std::chrono::steady_clock::now() < deadline) {
    out = sim.Stdout();
    if (std::regex_search(out, m, listening) && out.find("ready") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::regex_search(out, m, listening)) << out << sim.Stderr();
  const int port = std::stoi(m[1]);

  // Seeding waits until the clock is up because the device row needs its port. Only clock user "1"
  // is mapped to E1, from 2026-01-01.
  const auto dept = testing::InsertDepartment(*pool, "OPS");
  const auto emp = testing::InsertEmployee(*pool, dept, "E1");
  const auto device = testing::InsertDevice(*pool, {.name = "Gate", .port = port, .device_code = 7});
  testing::InsertMapping(*pool, "1", emp, std::nullopt, "2026-01-01");
  const auto shift = testing::InsertShift(*pool, "DAY", "08:00", "16:00");
  testing::PublishRoster(*pool, emp, "2026-12-15", shift);

  // Poller and worker get the same environment, and SITE_TIMEZONE matches the simulator's zone so
  // both read the clock's wall times alike.
  const std::map<std::string, std::string> env{{"DATABASE_URL", url},
                                               {"SITE_TIMEZONE", "America/Jamaica"},
                                               {"JOURNAL_DIR", dir + "/journal"},
                                               {"POLL_INTERVAL_SEC", "15"}};
  auto poller = testing::Process::Start(bin + "/cmd/poller/poller", {}, env);
  auto worker = testing::Process::Start(bin + "/cmd/worker/worker", {}, env);

  std::string status;
  // Checks every 200 ms for up to 60 s; a row in any other status keeps the loop waiting.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto r = MustExec(*pool,
                      "SELECT day_status FROM attendance_days WHERE employee_id = $1 AND work_date = "
                      "'2026-12-15'",
                      emp);
    if (!r.empty()) {
      status = r[0][0].c_str();
      if (status == "present") break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, "present") << poller.Stderr() << worker.Stderr();
  auto day =
      MustExec(*pool, "SELECT first_in, last_out, worked_minutes FROM attendance_days WHERE employee_id = $1", emp);
  ASSERT_EQ(day.size(), 1u);
  // 07:58 at UTC-5 is 12:58Z, and 16:03 is 21:03Z.
  EXPECT_EQ(FormatRFC3339(db::GetTime(day[0][0])), "2026-12-15T12:58:00Z");
  EXPECT_EQ(FormatRFC3339(db::GetTime(day[0][1])), "2026-12-15T21:03:00Z");
  // The unmapped user's punch waits in the ledger; every punch is journaled.
  EXPECT_EQ(MustExec(*pool, "SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = 'unmapped'")[0][0]
                .as<int>(),
            1);
  // Counts non-empty lines over every journal file: three, one per clock record, the unmapped one
  // included.
  size_t journal_lines = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir + "/journal")) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) journal_lines += !line.empty();
  }
  EXPECT_EQ(journal_lines, 3u);
  (void)device;

  // Poller and worker are stopped first and must exit 0 within 10 s each; the simulator goes last
  // and its exit code is not checked.
  for (auto* p : {&poller, &worker}) p->Signal(SIGTERM);
  EXPECT_EQ(poller.Wait(10s), 0);
  EXPECT_EQ(worker.Wait(10s), 0);
  sim.Signal(SIGTERM);
  sim.Wait(5s);
}

}  // namespace
}  // namespace kestrelon
