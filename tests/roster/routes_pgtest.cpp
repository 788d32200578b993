// The roster and employee schedule routes over real HTTP, on the assembled
// API: bodies, messages, administrator-only routes and department scope.
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::testing {
namespace {

// Today in the site zone of the API (UTC here), shifted by `days`.
std::string Today(int days = 0) { return FormatDate(DateOfUTC(SystemNow()) + std::chrono::days{days}); }
// The roster save route takes work_date as a timestamp, so dates are sent as midnight UTC; a bare
// date is rejected with "invalid request body".
std::string Stamp(const std::string& date) { return date + "T00:00:00Z"; }

// All tests in the suite share one database; each test empties its tables and seeds them again, so
// no test depends on another's rows or on run order.
class RosterRoutesTest : public ::testing::Test {
 protected:
  // The database is created once per suite and only its URL is kept; every test opens its own pool
  // to it.
  static void SetUpTestSuite() { url_ = new std::string(FreshDatabase("roster_routes")); }
  void SetUp() override {
    pool_ = OpenPool(*url_);
    // Truncation runs before the API server is built, so each server starts on empty user,
    // session, permission and roster tables.
    MustExec(*pool_,
             "TRUNCATE audit_events, attendance_recalc_requests, periods, roster_assignments, roster_patterns, "
             "shift_templates, employees, departments, user_permissions, user_departments, sessions, users CASCADE");
    api_ = std::make_unique<ApiServer>(pool_);
    // Two departments with one employee each: E1 in OPS, E2 in WH. A manager scoped to OPS may see
    // E1 only, which the scope cases rely on.
    ops_ = InsertDepartment(*pool_, "OPS");
    wh_ = InsertDepartment(*pool_, "WH");
    e1_ = InsertEmployee(*pool_, ops_, "E1");
    e2_ = InsertEmployee(*pool_, wh_, "E2");
    shift_ = InsertShift(*pool_, "DAY", "08:00", "16:00");
  }
  // Builds one save item holding a single choice: a day-off item has no shift, any other item has
  // the DAY shift. Two choices on one item get a 400.
  Json Assignment(const std::string& emp, const std::string& date, bool dayOff = false) {
    Json a = {{"employee_id", emp}, {"work_date", Stamp(date)}, {"is_day_off", dayOff}};
    if (!dayOff) a["shift_template_id"] = shift_;
    return a;
  }
  // The query must return at least one row; the first cell of the first row is read as an int.
  int Count(std::string_view sql) { return MustExec(*pool_, sql)[0][0].as<int>(); }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<ApiServer> api_;
  std::string ops_, wh_, e1_, e2_, shift_;
};
std::string* RosterRoutesTest::url_ = nullptr;

TEST_F(RosterRoutesTest, SaveRouteChecksBodyAndScopeBeforeWriting) {
  HttpClient admin = api_->Admin();
  HttpClient manager = api_->Manager({ops_});
  // A manager gets 404 when an employee is missing, while an administrator gets the 400 "required"
  // message. For managers the scope lookup answers before the required-field check does.
  struct Case {
    const char* name;
    HttpClient* client;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"work date as a bare date", &admin, Json::array({{{"employee_id", e1_}, {"work_date", Today()}}}).dump(), 400,
       R"({"error":"invalid request body"})"},
      {"an object, not a list", &admin, Assignment(e1_, Today()).dump(), 400, R"({"error":"invalid request body"})"},
      {"not JSON", &admin, "[{", 400, R"({"error":"invalid request body"})"},
      {"two choices", &admin,
       Json::array(
           {{{"employee_id", e1_}, {"work_date", Stamp(Today())}, {"is_day_off", true}, {"shift_template_id", shift_}}})
           .dump(),
       400, R"({"error":"choose only one shift, day off, or absence"})"},
      {"manager: one employee outside the scope", &manager,
       Json::array({Assignment(e1_, Today()), Assignment(e2_, Today())}).dump(), 404, R"({"error":"not found"})"},
      {"manager: unknown employee", &manager,
       Json::array({Assignment("7d3e4b8a-1111-4222-8333-444455556666", Today())}).dump(), 404,
       R"({"error":"not found"})"},
      {"manager: employee missing", &manager, R"([{"work_date":")" + Stamp(Today()) + R"("}])", 404,
       R"({"error":"not found"})"},
      {"administrator: employee missing", &admin, R"([{"work_date":")" + Stamp(Today()) + R"("}])", 400,
       R"({"error":"employee and work date are required"})"},
  };
  for (auto& c : cases) {
    // Raw bodies are posted with a JSON content type, so malformed text reaches the route's own
    // parser instead of being encoded.
    auto r = c.client->Post("/api/v1/rosters", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // No rejected case left an assignment or an audit event: every check runs before anything is
  // written.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'roster.edit'"), 0);

  auto ok = manager.PostJSON("/api/v1/rosters", Json::array({Assignment(e1_, Today()), Assignment(e1_, Today(1))}));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"saved"})");
  // The audit entity id counts the saved items: two items give "2_assignments".
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'roster.edit' AND entity_id = '2_assignments'"), 1);
  // Saving drafts queues no attendance rebuild.
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests"), 0);
}

TEST_F(RosterRoutesTest, GridIsLimitedToTheScopeAndDefaultsToAFortnight) {
  HttpClient admin = api_->Admin();
  // E1 gets Today-8, Today-7, Today+7 (day off) and Today+8; E2 gets Today. Only Today-7 is then
  // published.
  ASSERT_EQ(admin
                .PostJSON("/api/v1/rosters", Json::array({Assignment(e1_, Today(-8)), Assignment(e1_, Today(-7)),
                                                          Assignment(e1_, Today(7), true), Assignment(e1_, Today(8)),
                                                          Assignment(e2_, Today())}))
                .status,
            200);
  ASSERT_EQ(admin.PostJSON("/api/v1/rosters/publish", {{"start_date", Today(-7)}, {"end_date", Today(-7)}}).status,
            200);

  // An unreadable start_date falls back to the default window. E1's rows at -7 and +7 come back
  // and those at -8 and +8 do not, so the default runs from a week before today to a week after.
  // E2 lies outside the OPS scope.
  auto rows = api_->Manager({ops_}).Get("/api/v1/rosters?start_date=bad");
  ASSERT_EQ(rows.status, 200) << rows.body;
  const Json grid = rows.JSON();
  ASSERT_EQ(grid.size(), 2u) << rows.body;
  EXPECT_EQ(grid[0]["work_date"], Stamp(Today(-7)));
  EXPECT_EQ(grid[0]["published_values"]["shift_template_id"], shift_);
  EXPECT_EQ(grid[0]["employee_code"], "E1");
  EXPECT_EQ(grid[0]["employee_name"], "Test E1");
  EXPECT_EQ(grid[0]["shift_code"], "DAY");
  // published_values is the first key of a published row.
  EXPECT_EQ(grid[0].begin().key(), "published_values");
  // A draft row carries neither published_values nor published_at.
  EXPECT_FALSE(grid[1].contains("published_values"));
  EXPECT_FALSE(grid[1].contains("published_at"));
  EXPECT_EQ(grid[1]["is_day_off"], true);

  // An explicit 61-day range lets the administrator see all five rows across both departments.
  auto all = admin.Get("/api/v1/rosters?start_date=" + Today(-30) + "&end_date=" + Today(30));
  EXPECT_EQ(all.JSON().size(), 5u);
  // A manager with no departments sees an empty list, not an error.
  EXPECT_EQ(api_->Manager({}).Get("/api/v1/rosters").body, "[]");
}

TEST_F(RosterRoutesTest, PublishRouteReadsItsDatesAndKeepsToTheScope) {
  HttpClient admin = api_->Admin();
  ASSERT_EQ(
      admin.PostJSON("/api/v1/rosters", Json::array({Assignment(e1_, Today(1)), Assignment(e2_, Today(1))})).status,
      200);
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"nonsense", "invalid request body"},
      {R"({"start_date": 20260501})", "invalid request body"},
      {R"({"start_date": "2026-05-01T00:00:00Z", "end_date": "2026-05-02"})", "invalid start_date"},
      {R"({"end_date": "2026-05-02"})", "invalid start_date"},
      {R"({"start_date": "2026-05-02"})", "invalid end_date"},
      {R"({"start_date": "2026-05-02", "end_date": "2026-05-01"})", "invalid end_date"},
      {R"({"start_date": "2026-02-30", "end_date": "2026-03-01"})", "invalid start_date"},
  };
  // Rejected cases: a timestamp instead of a date, a missing bound, an end before the start, and
  // an impossible calendar date all give 400. A body that is not JSON, or a start_date that is a
  // number, gives "invalid request body".
  for (const auto& c : cases) {
    auto r = admin.Post("/api/v1/rosters/publish", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.body;
  }
  const Json range = {{"start_date", Today(1)}, {"end_date", Today(1)}};
  // A WH manager publishes only E2's row; E1's row on the same day stays a draft.
  auto mine = api_->Manager({wh_}).PostJSON("/api/v1/rosters/publish", range);
  EXPECT_EQ(mine.body, R"({"published_count":1})");
  EXPECT_EQ(
      Count("SELECT count(*) FROM roster_assignments WHERE published_at IS NOT NULL AND employee_id = '" + e2_ + "'"),
      1);
  // The administrator then publishes only E1's remaining draft. A repeat finds nothing unpublished
  // and reports 0.
  EXPECT_EQ(admin.PostJSON("/api/v1/rosters/publish", range).body, R"({"published_count":1})");
  EXPECT_EQ(admin.PostJSON("/api/v1/rosters/publish", range).body, R"({"published_count":0})");
  // Every publish call writes an audit event keyed "<start>_to_<end>", even one that published
  // nothing, so three calls give three events.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'roster.publish' AND entity_id = '" + Today(1) +
                  "_to_" + Today(1) + "'"),
            3);
}

TEST_F(RosterRoutesTest, ScheduleRoutes) {
  HttpClient admin = api_->Admin();
  HttpClient manager = api_->Manager({ops_});
  const std::string missing = "7d3e4b8a-1111-4222-8333-444455556666";
  const std::string schedule = "/api/v1/employees/" + e1_ + "/schedule";
  struct Case {
    const char* name;
    HttpClient* client;
    std::string path;
    int status;
    std::string body;
  } reads[] = {
      {"bad id", &admin, "/api/v1/employees/nope/schedule", 400, R"({"error":"invalid id"})"},
      {"administrator, unknown employee", &admin, "/api/v1/employees/" + missing + "/schedule", 200,
       R"({"patterns":null,"assignments":null})"},
      {"manager, unknown employee", &manager, "/api/v1/employees/" + missing + "/schedule", 404,
       R"({"error":"not found"})"},
      {"manager, employee of another department", &manager, "/api/v1/employees/" + e2_ + "/schedule", 404,
       R"({"error":"not found"})"},
      {"manager, own employee", &manager, schedule, 200, R"({"patterns":null,"assignments":null})"},
  };
  for (auto& c : reads) {
    auto r = c.client->Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }

  // A one-week cycle starting Sunday 2026-01-04, with Sunday and Saturday off and the DAY shift on
  // Monday through Friday.
  Json week = Json::array();
  for (int d = 0; d < 7; ++d) {
    Json p = {{"day_of_week", d}, {"week_index", 0}, {"cycle_weeks", 1}, {"cycle_start", "2026-01-04"}};
    if (d == 0 || d == 6) {
      p["is_day_off"] = true;
    } else {
      p["shift_template_id"] = shift_;
    }
    week.push_back(p);
  }
  // The same week with a Monday start, which the cycle rules reject.
  Json monday = week;
  for (auto& p : monday) p["cycle_start"] = "2026-01-05";
  struct Write {
    const char* name;
    HttpClient* client;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } writes[] = {
      {"manager", &manager, schedule + "/pattern", Json{{"patterns", week}}.dump(), 403, R"({"error":"forbidden"})"},
      {"bad id", &admin, "/api/v1/employees/x/schedule/pattern", Json{{"patterns", week}}.dump(), 400,
       R"({"error":"invalid id"})"},
      {"patterns not a list", &admin, schedule + "/pattern", R"({"patterns": {}})", 400,
       R"({"error":"invalid request body"})"},
      {"Monday start", &admin, schedule + "/pattern", Json{{"patterns", monday}}.dump(), 400,
       R"({"error":"provide all seven days per cycle week and a Sunday cycle start"})"},
      {"no rows", &admin, schedule + "/pattern", R"({"patterns": []})", 400,
       R"({"error":"provide a complete cycle of 1 to 16 weeks"})"},
      {"one week", &admin, schedule + "/pattern", Json{{"patterns", week}}.dump(), 200, R"({"status":"ok"})"},
      {"apply: manager", &manager, schedule + "/apply", R"({"from":"2026-01-01","to":"2026-01-02"})", 403,
       R"({"error":"forbidden"})"},
      {"apply: bad id", &admin, "/api/v1/employees/x/schedule/apply", R"({"from":"2026-01-01","to":"2026-01-02"})", 400,
       R"({"error":"invalid employee id"})"},
      {"apply: unreadable body", &admin, schedule + "/apply", "{", 400, ""},
      {"apply: from not a date", &admin, schedule + "/apply", R"({"from":"2026-01-01T00:00:00Z","to":"2026-01-02"})",
       400, ""},
      {"apply: from missing", &admin, schedule + "/apply", R"({"to":"2026-01-02"})", 400, ""},
      {"apply: to not a date", &admin, schedule + "/apply", R"({"from":"2026-01-01","to":"soon"})", 400,
       R"({"error":"select a range of at most 367 days"})"},
      {"apply: to before from", &admin, schedule + "/apply", R"({"from":"2026-01-02","to":"2026-01-01"})", 400,
       R"({"error":"select a range of at most 367 days"})"},
      {"apply: 367 days on", &admin, schedule + "/apply", R"({"from":"2026-01-01","to":"2027-01-03"})", 400,
       R"({"error":"select a range of at most 367 days"})"},
      {"apply: no pattern", &admin, "/api/v1/employees/" + e2_ + "/schedule/apply",
       R"({"from":"2026-01-01","to":"2026-01-02"})", 400, R"({"error":"save a recurring pattern first"})"},
      // 2026-01-01..03 lie before the cycle start; the other 364 dates are generated.
      {"apply: 366 days on", &admin, schedule + "/apply", R"({"from":"2026-01-01","to":"2027-01-02"})", 200,
       R"({"created":364})"},
  };
  for (auto& c : writes) {
    // Paths ending in /pattern are sent as PUT, all others as POST.
    auto method = std::string(c.path).ends_with("/pattern") ? "PUT" : "POST";
    auto r = c.client->Do(method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Generated rows are drafts with the pattern note. Days off are generated too, so all 364 dates
  // on or after the start count.
  EXPECT_EQ(Count("SELECT count(*) FROM roster_assignments WHERE published_at IS NULL AND notes = 'Recurring "
                  "pattern'"),
            364);

  // The schedule now shows the pattern (by weekday) and the next fortnight.
  auto r = manager.Get(schedule);
  ASSERT_EQ(r.status, 200);
  const Json s = r.JSON();
  // Patterns come back ordered by weekday: index 0 is Sunday (off), index 1 is Monday (DAY).
  ASSERT_EQ(s["patterns"].size(), 7u);
  EXPECT_EQ(s["patterns"][1]["shift_code"], "DAY");
  EXPECT_EQ(s["patterns"][0]["is_day_off"], true);
  // ISO date strings compare in date order. The next fortnight is empty only when today is later
  // than the last generated date.
  EXPECT_EQ(s["assignments"].is_null(), Today() > "2027-01-02");

  // Both the employees and the rosters permission are asked.
  const std::string restricted = "restricted";
  // This manager is in OPS but is denied rosters.read, so even their own department's schedule
  // gives 403.
  const std::string id = api_->AddUser(restricted, "manager", {ops_});
  MustExec(*pool_, "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'rosters.read', false)",
           id);
  EXPECT_EQ(api_->SignIn(restricted).Get(schedule).status, 403);
}

}  // namespace
}  // namespace kestrelon::testing
