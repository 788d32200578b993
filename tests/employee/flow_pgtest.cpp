// One employee from creation to an attendance day and back: the employee is
// created and given a clock code through the API, the simulated clock's
// punches travel through the real poller and worker, and a void and a manual
// punch made through the API change the day the worker writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/process.h"
#include "support/seed.h"

namespace kestrelon::testing {
namespace {

using namespace std::chrono_literals;

// Waits until `ok` holds for the day's row (first_in, last_out, worked
// minutes as text), or 60 seconds pass; answers the last row seen.
std::string WaitForDay(db::Pool& pool, const std::string& employee, const std::function<bool(const std::string&)>& ok) {
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto r = MustExec(pool,
                      "SELECT day_status || ' ' || COALESCE(to_char(first_in AT TIME ZONE 'UTC', 'HH24:MI'), '-') || "
                      "' ' || COALESCE(to_char(last_out AT TIME ZONE 'UTC', 'HH24:MI'), '-') || ' ' || worked_minutes "
                      "FROM attendance_days WHERE employee_id = $1 AND work_date = '2026-12-14'",
                      employee);
    if (!r.empty()) {
      seen = r[0][0].c_str();
      if (ok(seen)) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  return seen;
}

TEST(EmployeeFlow, APunchTravelsToTheDayAndSupervisorsChangeIt) {
  const std::string url = FreshDatabase("employee_flow");
  auto pool = OpenPool(url);
  const Zone site = *Zone::Load("America/Jamaica");
  ApiServer api(pool, ApiTestConfig(), site);
  HttpClient admin = api.Admin();
  const std::string bin = BinaryDir();
  const std::string dir = std::filesystem::temp_directory_path() / ("ks-employee-flow-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir + "/journal");
  {
    // Wall times of the clock in the site zone (UTC-5): Monday 14 December.
    std::ofstream records(dir + "/records.csv");
    records << "7,2026-12-14 07:58:00,0,0\n7,2026-12-14 16:03:00,0,1\n";
  }
  auto sim = Process::Start(bin + "/tools/clocksim/clocksim",
                            {"--clock", "port=0,code=3,zone=America/Jamaica,records=" + dir + "/records.csv"}, {});
  std::smatch m;
  std::string out;
  const std::regex listening(R"(listening 127\.0\.0\.1:(\d+))");
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    out = sim.Stdout();
    if (std::regex_search(out, m, listening) && out.find("ready") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::regex_search(out, m, listening)) << out << sim.Stderr();
  InsertDevice(*pool, "Gate", std::stoi(m[1]), 3);

  // The employee and the clock code, through the API.
  const std::string dept = InsertDepartment(*pool, "OPS");
  HttpResponse created = admin.PostJSON("/api/v1/employees", {{"employee_code", "E1"},
                                                              {"first_name", "Ada"},
                                                              {"last_name", "Lovelace"},
                                                              {"department_id", dept},
                                                              {"hire_date", "2026-01-05T00:00:00Z"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string emp = created.JSON()["id"];
  HttpResponse mapped = admin.PostJSON("/api/v1/employees/" + emp + "/mappings", {{"clock_user_code", "7"}});
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  PublishRoster(*pool, emp, "2026-12-14", InsertShift(*pool, "DAY", "08:00", "16:00"));

  const std::map<std::string, std::string> env{{"DATABASE_URL", url},
                                               {"SITE_TIMEZONE", "America/Jamaica"},
                                               {"JOURNAL_DIR", dir + "/journal"},
                                               {"POLL_INTERVAL_SEC", "15"}};
  auto poller = Process::Start(bin + "/cmd/poller/poller", {}, env);
  auto worker = Process::Start(bin + "/cmd/worker/worker", {}, env);

  std::string day = WaitForDay(*pool, emp, [](const std::string& d) { return d.starts_with("present "); });
  EXPECT_EQ(day, "present 12:58 21:03 485") << poller.Stderr() << worker.Stderr();
  Json punches = admin.Get("/api/v1/employees/" + emp + "/punches").JSON();
  ASSERT_EQ(punches.size(), 2u) << punches.dump();
  EXPECT_EQ(punches[0]["direction"], "out");
  EXPECT_EQ(punches[0]["device_name"], "Gate");
  const std::string clockOut = punches[0]["id"];

  // A supervisor voids the clock's out punch: the worker rebuilds the day.
  HttpResponse voided = admin.PostJSON("/api/v1/punches/" + clockOut + "/void", {{"reason", "badge left in"}});
  ASSERT_EQ(voided.status, 200) << voided.body;
  day = WaitForDay(*pool, emp, [](const std::string& d) { return d.find("21:03") == std::string::npos; });
  EXPECT_NE(day.find(" 12:58 - "), std::string::npos) << day << worker.Stderr();

  // ...and enters the real time of leaving by hand.
  HttpResponse manual = admin.PostJSON(
      "/api/v1/employees/" + emp + "/punches",
      {{"punch_time", "2026-12-14T17:30:00-05:00"}, {"direction", "out"}, {"reason", "left through the side door"}});
  ASSERT_EQ(manual.status, 200) << manual.body;
  day = WaitForDay(*pool, emp, [](const std::string& d) { return d.find("22:30") != std::string::npos; });
  EXPECT_EQ(day.substr(0, day.rfind(' ')), "present 12:58 22:30") << day << worker.Stderr();
  Json days = admin.Get("/api/v1/employees/" + emp + "/attendance?start_date=2026-12-14&end_date=2026-12-14").JSON();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]["last_out"], "2026-12-14T22:30:00Z");
  EXPECT_EQ(MustExec(*pool,
                     "SELECT count(*) FROM attendance_recalc_requests WHERE employee_id = $1 AND "
                     "dirty_seq > processed_seq",
                     emp)[0][0]
                .as<int>(),
            0);

  for (auto* p : {&poller, &worker}) p->Signal(SIGTERM);
  EXPECT_EQ(poller.Wait(10s), 0);
  EXPECT_EQ(worker.Wait(10s), 0);
  sim.Signal(SIGTERM);
  sim.Wait(5s);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrelon::testing
