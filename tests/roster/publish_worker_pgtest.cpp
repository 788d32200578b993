// Publication through the API feeding the real attendance worker: a roster
// published late for last week is built, and a published day changes only
// when its new content is published.
#include <gtest/gtest.h>

#include "attendance/worker/worker.h"
#include "recalc/recalc.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::testing {
namespace {

// The site zone is America/Jamaica (UTC-5 all year): 08:00 there is 13:00Z.
TEST(RosterPublication, LatePublishedWeekReachesAttendanceAndDraftsWaitForPublication) {
  auto pool = OpenPool(FreshDatabase("roster_publish_worker"));
  const Zone zone = *Zone::Load("America/Jamaica");
  ApiServer api(pool, ApiTestConfig(), zone);
  HttpClient admin = api.Admin();
  const std::string dept = InsertDepartment(*pool, "OPS");
  const std::string emp = InsertEmployee(*pool, dept, "E1");
  const std::string day = InsertShift(*pool, "DAY", "08:00", "16:00");
  const std::string late = InsertShift(*pool, "LATE", "12:00", "20:00");
  const std::string sick =
      MustExec(*pool,
               "INSERT INTO absence_codes (code, name, export_code) VALUES ('SICK', 'Sick', 'SL') RETURNING id")[0][0]
          .c_str();
  const Date today = zone.DateOf(SystemNow());
  auto date = [&](int back) { return FormatDate(today - std::chrono::days{back}); };
  // Last week: a shift without punches, a day off, a sick day, a worked shift.
  const Json items = Json::array({
      {{"employee_id", emp}, {"work_date", date(6) + "T00:00:00Z"}, {"shift_template_id", day}},
      {{"employee_id", emp}, {"work_date", date(5) + "T00:00:00Z"}, {"is_day_off", true}},
      {{"employee_id", emp}, {"work_date", date(4) + "T00:00:00Z"}, {"absence_code_id", sick}},
      {{"employee_id", emp}, {"work_date", date(3) + "T00:00:00Z"}, {"shift_template_id", day}},
  });
  MustExec(*pool,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) VALUES "
           "($1, ($2 || 'T12:58:00Z')::timestamptz, 'in', 'clock'), "
           "($1, ($2 || 'T21:02:00Z')::timestamptz, 'out', 'clock')",
           emp, date(3));
  ASSERT_EQ(admin.PostJSON("/api/v1/rosters", items).status, 200);
  auto published = admin.PostJSON("/api/v1/rosters/publish", {{"start_date", date(7)}, {"end_date", date(1)}});
  EXPECT_EQ(published.body, R"({"published_count":4})");

  // None of the days has an attendance day and all lie beyond the absence
  // sweep's look-back except one: publication itself queued all four.
  EXPECT_EQ(MustExec(*pool, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq")[0][0]
                .as<int>(),
            4);
  attendance::Worker worker(pool, attendance::Engine(), zone);
  worker.processPendingRequests();
  auto days = [&] {
    std::string out;
    for (const auto& r : MustExec(*pool,
                                  "SELECT ad.day_status, ad.worked_minutes, "
                                  "COALESCE(ad.shift_snapshot->>'code', '-') FROM attendance_days ad "
                                  "WHERE ad.employee_id = $1 ORDER BY ad.work_date",
                                  emp)) {
      out += std::string(r[0].c_str()) + " " + r[1].c_str() + " " + r[2].c_str() + "\n";
    }
    return out;
  };
  EXPECT_EQ(days(),
            "absent 0 DAY\n"
            "day_off 0 -\n"
            "absence_code 0 -\n"
            "present 484 DAY\n");

  // The worked day is edited into a draft on the late shift: a rebuild (as a
  // new punch would ask for) still uses the published shift.
  const Json edit =
      Json::array({{{"employee_id", emp}, {"work_date", date(3) + "T00:00:00Z"}, {"shift_template_id", late}}});
  ASSERT_EQ(admin.PostJSON("/api/v1/rosters", edit).status, 200);
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(recalc::Request(*tx, emp, *ParseDate(date(3))));
    ASSERT_TRUE(tx->Commit());
  }
  worker.processPendingRequests();
  EXPECT_EQ(days(), "absent 0 DAY\nday_off 0 -\nabsence_code 0 -\npresent 484 DAY\n");

  // Published, the late shift takes effect.
  published = admin.PostJSON("/api/v1/rosters/publish", {{"start_date", date(7)}, {"end_date", date(1)}});
  EXPECT_EQ(published.body, R"({"published_count":1})");
  worker.processPendingRequests();
  const auto worked = MustExec(*pool,
                               "SELECT shift_template_id::text, shift_snapshot->>'code' FROM attendance_days "
                               "WHERE employee_id = $1 AND work_date = $2",
                               emp, date(3));
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(std::string(worked[0][0].c_str()), late);
  EXPECT_STREQ(worked[0][1].c_str(), "LATE");
  EXPECT_EQ(MustExec(*pool, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq")[0][0]
                .as<int>(),
            0);
}

}  // namespace
}  // namespace kestrelon::testing
