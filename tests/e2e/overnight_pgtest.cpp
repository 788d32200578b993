// An overnight shift through the real worker program: the night's punches
// count on the night's work date only, whatever order the clock delivers them
// in.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/pg.h"
#include "support/process.h"
#include "support/seed.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::MustExec;

// Seeds one employee mapped to badge "77", rostered on a 22:00 to 06:00 shift on Friday
// 2026-05-08. It then runs the worker binary against that database until the work queues drain,
// adds one late punch and checks where the night's minutes land.
TEST(Overnight, TheWorkerCountsTheNightOnFriday) {
  const std::string url = testing::FreshDatabase("e2e_overnight");
  auto pool = testing::OpenPool(url);
  const auto dept = testing::InsertDepartment(*pool, "OPS");
  const auto emp = testing::InsertEmployee(*pool, dept, "E1");
  const auto device = testing::InsertDevice(*pool, "Gate");
  testing::InsertMapping(*pool, "77", emp, std::nullopt, "2026-01-01");
  const auto night = testing::InsertShift(*pool, "NIGHT", "22:00", "06:00");
  testing::PublishRoster(*pool, emp, "2026-05-08", night);  // Friday; Saturday unrostered
  // Friday 21:55, Saturday 02:00, 02:30 and 06:03 in the site zone (UTC-5);
  // the exit arrives last.
  for (const auto& [utc, type] :
       {std::pair{"2026-05-09T02:55:00Z", 0}, {"2026-05-09T07:00:00Z", 1}, {"2026-05-09T07:30:00Z", 0}}) {
    testing::InsertRawPunch(*pool, device, "77", At(utc), type);
  }

  auto worker = testing::Process::Start(testing::BinaryDir() + "/cmd/worker/worker", {},
                                        {{"DATABASE_URL", url}, {"SITE_TIMEZONE", "America/Jamaica"}});
  // Polls every 100 ms for up to 30 s until no raw punch is pending compilation and no
  // recalculation request has dirty_seq ahead of processed_seq. It returns false on timeout so the
  // assertion can print the worker's stderr.
  auto settled = [&] {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const auto r = MustExec(*pool,
                              "SELECT (SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = "
                              "'pending') + (SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > "
                              "processed_seq)");
      if (r[0][0].as<int>() == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(settled()) << worker.Stderr();
  // The 06:03 Saturday punch is inserted only after the first three are compiled, so the worker
  // handles it on a later tick.
  testing::InsertRawPunch(*pool, device, "77", At("2026-05-09T11:03:00Z"), 1);
  std::this_thread::sleep_for(1500ms);  // at least one tick sees the new punch
  ASSERT_TRUE(settled()) << worker.Stderr();
  // SIGTERM asks the worker to stop, and it must exit with status 0 within 10 s.
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(10s), 0);

  auto days = MustExec(*pool,
                       "SELECT work_date::text || ' ' || day_status || ' ' || worked_minutes FROM attendance_days "
                       "WHERE employee_id = $1 ORDER BY work_date",
                       emp);
  ASSERT_EQ(days.size(), 2u) << worker.Stderr();
  // 458 equals the 488 minutes from 21:55 to 06:03 less the 30 minutes between the 02:00 and 02:30
  // punches.
  EXPECT_STREQ(days[0][0].c_str(), "2026-05-08 present 458");
  // Saturday has a row with status scheduled and 0 minutes, and no open exception on that date, so
  // none of the Saturday-morning punches were counted there.
  EXPECT_STREQ(days[1][0].c_str(), "2026-05-09 scheduled 0");
  EXPECT_EQ(
      MustExec(*pool,
               "SELECT count(*) FROM attendance_exceptions WHERE work_date = '2026-05-09' AND status = 'open'")[0][0]
          .as<int>(),
      0);
}

}  // namespace
}  // namespace kestrelon
