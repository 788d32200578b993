// The whole road of a punch into a payroll file: a simulated clock on real
// TCP, one poll of it, the real attendance worker, the period's review,
// approval and lock through the API, then an export run and a download, whose rows must be the locked
// days' figures exactly and whose bytes must hash to the recorded checksum.
#include <gtest/gtest.h>

#include "attendance/worker/worker.h"
#include "clock/store.h"
#include "clockpoller/poller.h"
#include "clocksim/sim.h"
#include "common/crypto.h"
#include "common/text.h"
#include "fixture.h"
#include "support/temp_dir.h"
#include "support/api_fixture.h"
#include "support/pg.h"

namespace kestrelon::testing {
namespace {

using exports::testing::Scalar;

// Hours and minutes of a whole number of minutes, as the test itself counts
// them.
std::string HoursMinutes(int64_t m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m / 60), static_cast<long long>(m % 60));
  return buf;
}

TEST(PayrollExport, FromAClockPunchToADownloadedFile) {
  const Zone zone = *Zone::Load("America/Jamaica");
  auto pool = OpenPool(FreshDatabase("export_e2e"));
  kestrelon::testing::TempDir tmp;
  config::Config cfg = ApiTestConfig();
  cfg.ExportDir = tmp / "exports";
  ApiServer api(pool, cfg, zone);
  HttpClient admin = api.Admin();

  // Three days ago in the site zone: old enough for the absence sweep to
  // leave alone, inside the pay period below.
  const Date day = zone.DateOf(SystemNow()) - std::chrono::days{3};
  const std::string date = FormatDate(day);
  auto wall = [&](const char* hhmm) { return *ParseRFC3339(date + "T" + hhmm + ":00Z"); };

  clocksim::Server server;
  clocksim::ClockConfig clock;
  clock.zone = "America/Jamaica";
  clock.device_code = 7;
  clock.records = {{1, wall("07:58"), 0, 0}, {2, wall("08:21"), 0, 0}, {1, wall("16:03"), 0, 1},
                   {2, wall("15:40"), 0, 1}};
  for (uint64_t code : {1, 2}) {
    clocksim::StaffEntry s;
    s.user_code = code;
    s.name = "User " + std::to_string(code);
    clock.staff.push_back(s);
  }
  auto sim = server.Add(clock);
  ASSERT_TRUE(sim) << sim.error().text();

  const std::string dept = InsertDepartment(*pool, "OPS");
  const std::string ann = InsertEmployee(*pool, dept, "E001"), bo = InsertEmployee(*pool, dept, "E002");
  InsertMapping(*pool, "1", ann, std::nullopt, "2020-01-01");
  InsertMapping(*pool, "2", bo, std::nullopt, "2020-01-01");
  const std::string shift = InsertShift(*pool, "DAY", "08:00", "16:00", 30, 5);
  PublishRoster(*pool, ann, date, shift);
  PublishRoster(*pool, bo, date, shift);
  InsertDevice(*pool, "Gate", (*sim)->port(), 7);

  // One poll of the clock, as the poller makes it.
  clock::Service clocks(pool, zone);
  auto devices = clocks.List();
  ASSERT_TRUE(devices && devices->size() == 1);
  clockpoller::Poller poller(pool, clocks, nullptr, 60, {.clock_timeout = std::chrono::seconds(5)});
  auto polled = poller.PollClock((*devices)[0]);
  ASSERT_TRUE(polled) << polled.error().text();
  ASSERT_EQ(Scalar(*pool, "SELECT count(*)::text FROM clock_raw_punches"), "4");

  // The worker compiles the punches and builds both days.
  attendance::Worker worker(pool, attendance::Engine(), zone);
  for (int i = 0; i < 5 && Scalar(*pool, "SELECT count(*)::text FROM attendance_days WHERE day_status <> "
                                         "'scheduled'") != "2";
       ++i) {
    worker.Tick();
  }
  ASSERT_EQ(Scalar(*pool, "SELECT string_agg(day_status, ',' ORDER BY employee_id = $1 DESC) FROM attendance_days",
                   ann),
            "present,late");

  // The pay period around the day, through the period workflow over HTTP:
  // review, the open exceptions (Bo's late arrival and early leave, warnings
  // that do not hold up approval) accepted by a supervisor, the readiness
  // checklist, approval, lock.
  HttpResponse r = admin.PostJSON("/api/v1/periods", {{"name", "Week of " + date},
                                                      {"start_date", FormatDate(day - std::chrono::days{1})},
                                                      {"end_date", FormatDate(day + std::chrono::days{1})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string period = r.JSON()["id"];
  const std::string periodPath = "/api/v1/periods/" + period;
  r = admin.PostJSON(periodPath + "/transition", {{"to", "review"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = admin.Get("/api/v1/attendance/exceptions");
  ASSERT_EQ(r.status, 200) << r.body;
  Json open = Json::array();
  if (r.JSON().is_array()) {
    for (const auto& x : r.JSON()) open.push_back(x["id"]);
  }
  ASSERT_FALSE(open.empty()) << "Bo's day has exceptions to review";
  r = admin.PostJSON("/api/v1/attendance/exceptions/bulk-resolve",
                     {{"exception_ids", open}, {"resolution_type", "accepted"}, {"resolution_reason", "seen"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = admin.Get(periodPath + "/readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json::parse(R"({"open_exceptions_count":0,"unmapped_punches_count":0,"unapproved_ot_count":0,)"
                                   R"("is_ready":true})"))
      << r.body;
  r = admin.PostJSON(periodPath + "/transition", {{"to", "approved"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = admin.PostJSON(periodPath + "/lock", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Scalar(*pool, "SELECT count(*)::text FROM attendance_days WHERE locked_by_period_id = $1", period), "2");

  // A profile in hours and minutes with a header and a shift code map.
  r = admin.PostJSON("/api/v1/export/profiles",
                                  {{"name", "Payroll"}, {"include_header", true}, {"duration_format", "hh_mm"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string profile = r.JSON()["id"];
  for (const auto& [label, source] : std::vector<std::pair<std::string, std::string>>{
           {"Employee", "employee_code"}, {"Date", "work_date"}, {"Shift", "shift_code"}, {"Worked", "worked_hours"},
           {"Paid", "rounded_worked_hours"}, {"Break", "break_minutes"}, {"Late", "late_minutes"},
           {"EarlyOut", "early_out_minutes"}, {"OT", "total_overtime_hours"}}) {
    r = admin.PostJSON("/api/v1/export/profiles/" + profile + "/columns",
                       {{"header_label", label}, {"source_field", source}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  r = admin.PostJSON("/api/v1/export/profiles/" + profile + "/code-maps",
                     {{"map_type", "shift"}, {"internal_code", "DAY"}, {"export_code", "D1"}});
  ASSERT_EQ(r.status, 201) << r.body;

  r = admin.PostJSON("/api/v1/periods/" + period + "/exports", {{"profile_id", profile}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json batch = r.JSON();
  r = admin.Get("/api/v1/export/batches/" + batch["id"].get<std::string>() + "/download");
  ASSERT_EQ(r.status, 200) << r.body;

  // The bytes hash to the checksum the batch recorded.
  EXPECT_EQ(Sha256Hex(r.body), batch["sha256_checksum"]);
  EXPECT_EQ(Scalar(*pool, "SELECT sha256_checksum FROM export_batches"), Sha256Hex(r.body));

  // Each row is the locked day's figures, converted from whole minutes.
  std::string want = "Employee,Date,Shift,Worked,Paid,Break,Late,EarlyOut,OT\r\n";
  for (const auto& d : MustExec(*pool,
                                "SELECT e.employee_code, d.worked_minutes, d.rounded_worked_minutes, d.break_minutes, "
                                "d.late_minutes, d.early_out_minutes FROM attendance_days d "
                                "JOIN employees e ON e.id = d.employee_id "
                                "WHERE d.locked AND d.locked_by_period_id = $1 ORDER BY e.employee_code",
                                period)) {
    want += std::string(d[0].c_str()) + "," + date + ",D1," + HoursMinutes(d[1].as<int64_t>()) + "," +
            HoursMinutes(d[2].as<int64_t>()) + "," + d[3].c_str() + "," + d[4].c_str() + "," + d[5].c_str() +
            ",00:00\r\n";
  }
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(batch["row_count"], 2);
  // Ann worked the shift; Bo came in late and left early.
  const auto rows = Split(r.body, '\n');
  ASSERT_GE(rows.size(), 3u);
  EXPECT_TRUE(rows[1].starts_with("E001," + date + ",D1,0")) << rows[1];
  EXPECT_NE(Scalar(*pool, "SELECT late_minutes::text FROM attendance_days WHERE employee_id = $1", bo), "0");
  EXPECT_NE(Scalar(*pool, "SELECT early_out_minutes::text FROM attendance_days WHERE employee_id = $1", bo), "0");
  EXPECT_EQ(Scalar(*pool, "SELECT status FROM periods WHERE id = $1", period), "exported");
  server.Stop();
}

}  // namespace
}  // namespace kestrelon::testing
