// The report, audit and notification routes over real HTTP with the whole API
// assembled, against PostgreSQL: report figures on small hand-counted
// fixtures, department scope, the audit filters, paging forms, facets and
// single events, and the notification counters.
#include <gtest/gtest.h>

#include <algorithm>

#include "report/service.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::report {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::MustExec;

// One attendance day as the reports read it.
struct DaySpec {
  std::string status;
  // Aggregate order matters to callers: {"late", true, 7} means a first punch and 7 late minutes;
  // firstIn makes Day store a first_in time of 08:00 on the work date.
  bool firstIn = false;
  int late = 0;
  int worked = 0;
  bool isAbsent = false;
};

// Takes the field from each element of an array, using "-" where it is absent; anything that is
// not an array, such as an error object, gives an empty list, so a wrong reply fails the
// comparison instead of throwing.
std::vector<std::string> Names(const Json& list, const std::string& key) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& item : list) out.push_back(item.value(key, std::string("-")));
  }
  return out;
}

// Site zone America/Jamaica (UTC-5 all year).
class ReportRoutesTest : public ::testing::Test {
 protected:
  // As in the replay fixture, the database is made once per suite and its URL is kept in a static
  // string.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("report_routes")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // CASCADE lets every listed table be emptied in one statement despite the foreign keys between
    // them, so each test starts with no users, sessions or audit events.
    MustExec(*pool_,
             "TRUNCATE audit_events, overtime_flags, attendance_exceptions, attendance_days, clock_raw_punch_state, "
             "clock_raw_punches, devices, employees, departments, sessions, user_departments, user_permissions, "
             "users CASCADE");
    zone_ = *Zone::Load("America/Jamaica");
    // A fresh API server per test in the Jamaica zone; a test may replace it with one in another
    // zone, and TearDown drops it.
    api_ = std::make_unique<testing::ApiServer>(pool_, testing::ApiTestConfig(), zone_);
    ops_ = testing::InsertDepartment(*pool_, "OPS");
    sales_ = testing::InsertDepartment(*pool_, "SALES");
  }
  void TearDown() override { api_.reset(); }

  std::string Employee(const std::string& department, const std::string& code, const std::string& first = "Test",
                       const std::string& last = "") {
    // The last name falls back to the employee code when none is given; the new id is returned as
    // text.
    return MustExec(*pool_,
                    "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, "
                    "hire_date, status) VALUES ($1, $2, $3, $4, 'full_time', '2020-01-01', 'active') "
                    "RETURNING id::text",
                    code, first, last.empty() ? code : last, department)[0][0]
        .c_str();
  }
  std::string Day(const std::string& emp, const std::string& date, const DaySpec& d) {
    // first_in is the work date at 08:00 when firstIn is set and NULL otherwise.
    return MustExec(*pool_,
                    "INSERT INTO attendance_days (employee_id, work_date, day_status, first_in, late_minutes, "
                    "worked_minutes, is_absent) VALUES ($1, $2::date, $3, CASE WHEN $4 THEN $2::date + time '08:00' "
                    "END, $5, $6, $7) RETURNING id::text",
                    emp, date, d.status, d.firstIn, d.late, d.worked, d.isAbsent)[0][0]
        .c_str();
  }
  void Flag(const std::string& emp, const std::string& date, const std::string& category, int approved,
            const std::string& status) {
    // The minutes are bound twice, so a flag's flagged and approved minutes are always equal.
    MustExec(*pool_,
             "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, "
             "status) VALUES ($1, $2, $3, $4, $4, $5)",
             emp, date, category, approved, status);
  }
  void Exception(const std::string& day, const std::string& code, const std::string& severity,
                 const std::string& status, std::optional<std::string> resolution = std::nullopt) {
    // Employee and work date are copied from the attendance day, so an exception always belongs to
    // its day's employee and date; resolution_type stays NULL unless given.
    MustExec(*pool_,
             "INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, "
             "status, resolution_type) SELECT id, employee_id, work_date, $2, $3, $4, $5 FROM attendance_days "
             "WHERE id = $1",
             day, code, severity, status, resolution);
  }
  // An audit event at an instant (RFC 3339).
  int64_t Event(const std::string& actor, const std::string& action, const std::string& entityType,
                const std::string& entityID, const std::string& at, std::optional<std::string> reason = std::nullopt) {
    // Every event gets the same previous and new values, request id and address, so tests tell
    // events apart by their other fields.
    return MustExec(*pool_,
                    "INSERT INTO audit_events (actor_username, action, entity_type, entity_id, reason, created_at, "
                    "previous_values, new_values, request_id, ip_address) VALUES ($1, $2, $3, $4, $5, $6, "
                    "'{\"a\": 1}', '{\"a\": 2}', 'req-1', '10.0.0.9') RETURNING id",
                    actor, action, entityType, entityID, reason, at)[0][0]
        .as<int64_t>();
  }
  std::string UserID(const std::string& name) {
    return MustExec(*pool_, "SELECT id::text FROM users WHERE username = $1", name)[0][0].c_str();
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  // Starts as UTC and is replaced with the site zone in SetUp.
  Zone zone_ = Zone::UTC();
  std::unique_ptr<testing::ApiServer> api_;
  std::string ops_, sales_;
};
std::string* ReportRoutesTest::url_ = nullptr;

// ---------------------------------------------------------------- daily

TEST_F(ReportRoutesTest, DailySummaryCountsEachDepartmentByHand) {
  // OPS on 2 March: present, late (7), incomplete without a punch (here),
  // absent, not yet in (pending), and an unscheduled day with a late punch (3)
  // that counts as late but not as scheduled.
  Day(Employee(ops_, "O1"), "2026-03-02", {"present", true});
  Day(Employee(ops_, "O2"), "2026-03-02", {"late", true, 7});
  Day(Employee(ops_, "O3"), "2026-03-02", {"incomplete", false});
  Day(Employee(ops_, "O4"), "2026-03-02", {"absent", false, 0, 0, true});
  Day(Employee(ops_, "O5"), "2026-03-02", {"scheduled", false});
  Day(Employee(ops_, "O6"), "2026-03-02", {"unscheduled", true, 3});
  // Another date does not count.
  Day(Employee(ops_, "O7"), "2026-03-03", {"absent"});
  // SALES has only days off and a holiday: left out.
  Day(Employee(sales_, "S1"), "2026-03-02", {"day_off"});
  Day(Employee(sales_, "S2"), "2026-03-02", {"holiday", true});
  // NIGHT: an absent day that also has a punch is both present and absent;
  // the pending count stays at 0.
  const std::string night = testing::InsertDepartment(*pool_, "NIGHT");
  Day(Employee(night, "N1"), "2026-03-02", {"absent", true, 0, 0, true});

  // OPS: scheduled 5 is O1 to O5, since the unscheduled O6 is left out; late 2 is O2 and O6 with 7
  // + 3 = 10 minutes; absent is O4; pending is O5. O7's other date and SALES's off days add
  // nothing.
  HttpResponse r = api_->Admin().Get("/api/v1/reports/daily?date=2026-03-02");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json::parse(R"([
    {"department_name": "NIGHT", "total_scheduled": 1, "present_count": 1, "late_count": 0, "absent_count": 1,
     "pending_count": 0, "total_late_mins": 0},
    {"department_name": "OPS", "total_scheduled": 5, "present_count": 3, "late_count": 2, "absent_count": 1,
     "pending_count": 1, "total_late_mins": 10}])"));
  // The keys in their fixed order.
  EXPECT_EQ(r.body.find("\"department_name\""), 2u) << r.body;
  EXPECT_LT(r.body.find("\"pending_count\""), r.body.find("\"total_late_mins\""));

  // A manager of SALES sees nothing: SALES has no counted day.
  EXPECT_EQ(api_->Manager({sales_}).Get("/api/v1/reports/daily?date=2026-03-02").JSON(), Json::array());
  // A manager of OPS sees OPS only.
  EXPECT_EQ(Names(api_->Manager({ops_}).Get("/api/v1/reports/daily?date=2026-03-02").JSON(), "department_name"),
            std::vector<std::string>{"OPS"});
}

TEST_F(ReportRoutesTest, DailySummaryDefaultsToTodayInTheSiteZone) {
  // Kiritimati is UTC+14: for ten hours of every UTC day its date is a day
  // ahead, so a UTC default would read the wrong day.
  const Zone kiritimati = *Zone::Load("Pacific/Kiritimati");
  // The server is rebuilt in Kiritimati's zone so the default date comes from that zone.
  api_ = std::make_unique<testing::ApiServer>(pool_, testing::ApiTestConfig(), kiritimati);
  // Today is worked out with the site zone; the days on either side are absent, so reading the
  // wrong date would show one absent and no present.
  const Date siteToday = kiritimati.DateOf(SystemNow());
  const std::string emp = Employee(ops_, "O1");
  Day(emp, FormatDate(siteToday), {"present", true});
  Day(emp, FormatDate(siteToday - std::chrono::days{1}), {"absent"});
  Day(emp, FormatDate(siteToday + std::chrono::days{1}), {"absent"});

  HttpResponse r = api_->Admin().Get("/api/v1/reports/daily");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.JSON().size(), 1u) << r.body;
  EXPECT_EQ(r.JSON()[0]["present_count"], 1) << r.body;
  EXPECT_EQ(r.JSON()[0]["absent_count"], 0) << r.body;
}

// ---------------------------------------------------------------- period

TEST_F(ReportRoutesTest, PeriodSummaryCountsEachEmployeeByHand) {
  const std::string a = Employee(ops_, "A1", "Ann", "Lee");
  // The first name is only spaces, so full_name is just the trimmed last name; rows are ordered by
  // employee code, so A0 comes before A1.
  const std::string b = Employee(ops_, "A0", "  ", "Solo");  // name trimmed; code orders before A1
  const std::string s = Employee(sales_, "S1", "Sam", "Ray");
  // Ann, 2..4 March: present 480; late 10 with 470; a day off; outside the range
  // a day that must not count.
  Day(a, "2026-03-02", {"present", true, 0, 480});
  Day(a, "2026-03-03", {"late", true, 10, 470});
  Day(a, "2026-03-04", {"day_off"});
  Day(a, "2026-03-05", {"present", true, 0, 999});
  // Overtime on 2 March: approved 90 + auto-approved 30 count; a flag still
  // waiting and a rejected one add nothing; a flag outside the range and one
  // on a date without an attendance day add nothing either.
  Flag(a, "2026-03-02", "OT15", 90, "approved");
  Flag(a, "2026-03-02", "OT20", 30, "auto_approved");
  Flag(a, "2026-03-02", "OT30", 45, "flagged");
  Flag(a, "2026-03-03", "OT15", 15, "rejected");
  Flag(a, "2026-03-05", "OT15", 60, "approved");
  Flag(s, "2026-03-03", "OT15", 60, "approved");
  // Solo: incomplete without a punch (worked), an absent flag on a scheduled
  // day, a late status without minutes.
  Day(b, "2026-03-02", {"incomplete"});
  Day(b, "2026-03-04", {"scheduled", false, 0, 0, true});
  Day(b, "2026-03-03", {"absent"});
  Day(s, "2026-03-02", {"late", false, 0, 0});

  // From 2 to 4 March inclusive. Ann: scheduled 2 (the day off is not scheduled), 480 + 470 = 950
  // minutes, 90 + 30 = 120 overtime, 10 late. Solo: 3 scheduled, 1 worked, 2 absent. Sam: one late
  // day with no minutes, and his flag has no attendance day, so 0 overtime.
  HttpResponse r = api_->Admin().Get("/api/v1/reports/attendance-summary?from=2026-03-02&to=2026-03-04");
  ASSERT_EQ(r.status, 200) << r.body;
  // Json keeps key order, so the ids go first as in the answer.
  const Json want = Json::parse(R"([
    {"employee_id": ")" + b + R"(", "employee_code": "A0", "full_name": "Solo", "department_name": "OPS",
     "scheduled_days": 3, "days_worked": 1, "late_days": 0, "absent_days": 2, "total_work_minutes": 0,
     "total_overtime_minutes": 0, "total_late_minutes": 0},
    {"employee_id": ")" + a + R"(", "employee_code": "A1", "full_name": "Ann Lee", "department_name": "OPS",
     "scheduled_days": 2, "days_worked": 2, "late_days": 1, "absent_days": 0, "total_work_minutes": 950,
     "total_overtime_minutes": 120, "total_late_minutes": 10},
    {"employee_id": ")" + s + R"(", "employee_code": "S1", "full_name": "Sam Ray", "department_name": "SALES",
     "scheduled_days": 1, "days_worked": 1, "late_days": 1, "absent_days": 0, "total_work_minutes": 0,
     "total_overtime_minutes": 0, "total_late_minutes": 0}])");
  EXPECT_EQ(r.JSON(), want);

  // One day, and a range given backwards (no order check: nothing matches).
  EXPECT_EQ(Names(api_->Admin().Get("/api/v1/reports/attendance-summary?from=2026-03-05&to=2026-03-05").JSON(),
                  "employee_code"),
            std::vector<std::string>{"A1"});
  // A reversed range is not refused with 400; it simply matches no day.
  EXPECT_EQ(api_->Admin().Get("/api/v1/reports/attendance-summary?from=2026-03-04&to=2026-03-02").JSON(),
            Json::array());
}

// Every report keeps to the caller's departments and to department_id.
TEST_F(ReportRoutesTest, ReportsStayInsideTheDepartmentScope) {
  // A department whose parent is OPS, to show that a manager's scope takes in child departments.
  const std::string child = MustExec(*pool_,
                                     "INSERT INTO departments (code, name, parent_id) VALUES ('OPS-N', 'OPS night', "
                                     "$1) RETURNING id::text",
                                     ops_)[0][0]
                                .c_str();
  const std::string o = Employee(ops_, "O1"), n = Employee(child, "N1"), s = Employee(sales_, "S1");
  for (const auto& emp : {o, n, s}) {
    // Each employee gets one absent day with an open ABSENT exception, so each exceptions summary
    // has at most one row.
    const std::string day = Day(emp, "2026-03-02", {"absent"});
    Exception(day, "ABSENT", "error", "open");
  }

  // One query string serves all three reports: daily reads date, and the other two read from and
  // to.
  const std::string q = "?date=2026-03-02&from=2026-03-02&to=2026-03-02";
  struct Case {
    std::string who;  // admin, ops (manager of OPS), none (manager without departments)
    std::string department;
    std::vector<std::string> daily, period;
    int64_t exceptions;
  } cases[] = {
      {"admin", "", {"OPS", "OPS night", "SALES"}, {"O1", "N1", "S1"}, 3},
      {"admin", sales_, {"OPS", "OPS night", "SALES"}, {"S1"}, 1},
      {"ops", "", {"OPS", "OPS night"}, {"O1", "N1"}, 2},
      {"ops", child, {"OPS", "OPS night"}, {"N1"}, 1},
      {"ops", sales_, {"OPS", "OPS night"}, {}, 0},
      {"none", "", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.department);
    HttpClient client = c.who == "admin" ? api_->Admin() : api_->Manager(c.who == "ops" ? std::vector{ops_}
                                                                                         : std::vector<std::string>{});
    const std::string dep = c.department.empty() ? "" : "&department_id=" + c.department;
    EXPECT_EQ(Names(client.Get("/api/v1/reports/daily" + q).JSON(), "department_name"), c.daily);
    EXPECT_EQ(Names(client.Get("/api/v1/reports/attendance-summary" + q + dep).JSON(), "employee_code"), c.period);
    Json ex = client.Get("/api/v1/reports/exceptions-summary" + q + dep).JSON();
    ASSERT_TRUE(ex.is_array()) << ex;
    // total_count comes from the single summary row, or counts as 0 when the array is empty.
    EXPECT_EQ(ex.empty() ? 0 : ex[0]["total_count"].get<int64_t>(), c.exceptions) << ex;
  }
}

// ---------------------------------------------------------------- exceptions

TEST_F(ReportRoutesTest, ExceptionsSummaryGroupsByCodeAndSeverity) {
  const std::string e = Employee(ops_, "E1");
  std::vector<std::string> days;
  // One late day on each of 1 to 6 March; the single-digit day makes the zero-padded date valid.
  for (int d = 1; d <= 6; ++d) days.push_back(Day(e, "2026-03-0" + std::to_string(d), {"late", true, 5}));
  Exception(days[0], "LATE_IN", "warning", "open");
  Exception(days[1], "LATE_IN", "warning", "resolved", "corrected");
  Exception(days[2], "LATE_IN", "warning", "auto_cleared");
  Exception(days[3], "LATE_IN", "warning", "resolved", "waived");
  Exception(days[4], "LATE_IN", "error", "open", "dismissed");  // waived count takes any status
  Exception(days[0], "MISSING_OUT", "error", "open");
  Exception(days[5], "ABSENT", "error", "resolved", "dismissed");

  HttpResponse r = api_->Admin().Get("/api/v1/reports/exceptions-summary");
  ASSERT_EQ(r.status, 200) << r.body;
  // Rows are ordered by type, then severity. LATE_IN warning: 1 open and 3 resolved, the
  // auto-cleared one counted as resolved; waived_count counts a waived or dismissed resolution
  // whatever the status, hence 1 for the open dismissed error.
  EXPECT_EQ(r.JSON(), Json::parse(R"([
    {"exception_type": "ABSENT", "severity": "error", "total_count": 1, "open_count": 0, "resolved_count": 1,
     "waived_count": 1},
    {"exception_type": "LATE_IN", "severity": "error", "total_count": 1, "open_count": 1, "resolved_count": 0,
     "waived_count": 1},
    {"exception_type": "LATE_IN", "severity": "warning", "total_count": 4, "open_count": 1, "resolved_count": 3,
     "waived_count": 1},
    {"exception_type": "MISSING_OUT", "severity": "error", "total_count": 1, "open_count": 1, "resolved_count": 0,
     "waived_count": 0}])"));

  // Each bound inclusive, each optional.
  struct Case {
    std::string query;
    std::vector<std::string> types;
  } cases[] = {
      {"?from=2026-03-05", {"ABSENT", "LATE_IN"}},
      {"?to=2026-03-01", {"LATE_IN", "MISSING_OUT"}},
      {"?from=2026-03-02&to=2026-03-04", {"LATE_IN"}},
      {"?from=2026-03-07", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(api_->Admin().Get("/api/v1/reports/exceptions-summary" + c.query).JSON(), "exception_type"),
              c.types)
        << c.query;
  }
}

TEST_F(ReportRoutesTest, ReportQueryErrors) {
  HttpClient admin = api_->Admin();
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"/reports/daily?date=2026-3-2", "date must be YYYY-MM-DD"},
      {"/reports/daily?date=2026-02-30", "date must be YYYY-MM-DD"},
      {"/reports/attendance-summary?from=2026-03-01", "from and to dates (YYYY-MM-DD) are required"},
      {"/reports/attendance-summary?to=2026-03-01", "from and to dates (YYYY-MM-DD) are required"},
      {"/reports/attendance-summary?from=yesterday&to=2026-03-01", "from must be YYYY-MM-DD"},
      {"/reports/attendance-summary?from=2026-03-01&to=03/02/2026", "to must be YYYY-MM-DD"},
      {"/reports/attendance-summary?from=2026-03-01&to=2026-03-02&department_id=ops", "invalid department_id"},
      {"/reports/exceptions-summary?from=x", "from must be YYYY-MM-DD"},
      {"/reports/exceptions-summary?to=x", "to must be YYYY-MM-DD"},
      {"/reports/exceptions-summary?department_id=12", "invalid department_id"},
  };
  for (const auto& c : cases) {
    HttpResponse r = admin.Get("/api/v1" + c.target);
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.target;
  }
}

TEST_F(ReportRoutesTest, ReadPermissionsGuardReportsAndNotifications) {
  api_->AddUser("deny", "manager", {ops_});
  // Explicit denials override the role: the same manager role without them gets 200 below.
  MustExec(*pool_,
           "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'reports.read', false), "
           "($1, 'notifications.read', false)",
           UserID("deny"));
  HttpClient denied = api_->SignIn("deny");
  for (const std::string target : {"/reports/daily", "/reports/exceptions-summary", "/notifications"}) {
    EXPECT_EQ(denied.Get("/api/v1" + target).status, 403) << target;
  }
  EXPECT_EQ(api_->Manager({ops_}).Get("/api/v1/reports/daily").status, 200);
  // A client that is not signed in gets 401.
  EXPECT_EQ(api_->Client().Get("/api/v1/reports/daily").status, 401);
}

// ---------------------------------------------------------------- audit

TEST_F(ReportRoutesTest, AuditFiltersCombineAndSearchIsAPlainSubstring) {
  const int64_t e1 = Event("alice", "employee.create", "employee", "E-100", "2026-01-10T12:00:00Z");
  const int64_t e2 = Event("alice", "employee.update", "employee", "E-200", "2026-01-11T12:00:00Z", "Typo FIXED");
  const int64_t e3 = Event("bob", "device.create", "device", "dev_1", "2026-01-12T12:00:00Z", "100% sure");
  const int64_t e4 = Event("BOB2", "period.close", "period", "P1", "2026-01-13T12:00:00Z");
  HttpClient admin = api_->Admin();

  struct Case {
    std::string query;
    std::vector<int64_t> ids;  // newest first
  } cases[] = {
      {"action=employee.create", {e1}},
      {"entity_type=employee", {e2, e1}},
      {"actor=alice", {e2, e1}},
      {"actor=Alice", {}},  // the actor matches exactly
      {"actor=alice&entity_type=device", {}},
      {"search=EMPLOYEE.", {e2, e1}},  // action, any letter case
      {"search=e-2", {e2}},            // entity id
      {"search=bob", {e4, e3}},        // actor name
      {"search=typo%20fixed", {e2}},   // reason
      {"search=100%25", {e3}},         // % is a character, not a wildcard
      {"search=_", {e3}},              // so is _
      {"search=dev_1&actor=bob", {e3}},
      {"from=2026-01-11&to=2026-01-12", {e3, e2}},
  };
  for (const auto& c : cases) {
    // Sign-ins of the test (made today) fall after every bound given here.
    const std::string query = c.query + (c.query.find("to=") == std::string::npos ? "&to=2026-01-31" : "");
    HttpResponse r = admin.Get("/api/v1/audit?" + query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    std::vector<int64_t> ids;
    for (const auto& e : r.JSON()) ids.push_back(e["id"].get<int64_t>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }

  // The list fills only its members: no actor id, no previous or new values.
  Json listed = admin.Get("/api/v1/audit?entity_id=&action=employee.update").JSON();
  ASSERT_EQ(listed.size(), 1u);
  // List entries leave out actor_id and the previous and new values; only the single-event route
  // returns those.
  EXPECT_EQ(listed[0], Json::parse(R"({"id": )" + std::to_string(e2) + R"(, "actor_username": "alice",
    "action": "employee.update", "entity_type": "employee", "entity_id": "E-200", "reason": "Typo FIXED",
    "request_id": "req-1", "ip_address": "10.0.0.9", "created_at": "2026-01-11T12:00:00Z"})"));
}

TEST_F(ReportRoutesTest, AuditDatesAreSiteCalendarDays) {
  // Jamaica is UTC-5: 31 January runs from 05:00Z that day to 05:00Z on 1 February.
  const int64_t before = Event("x", "a", "t", "1", "2026-01-31T04:59:59Z");
  const int64_t first = Event("x", "a", "t", "2", "2026-01-31T05:00:00Z");
  const int64_t last = Event("x", "a", "t", "3", "2026-02-01T04:59:59Z");
  const int64_t after = Event("x", "a", "t", "4", "2026-02-01T05:00:00Z");
  HttpClient admin = api_->Admin();
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"from=2026-01-31&to=2026-01-31", {last, first}},
      {"to=2026-01-31", {last, first, before}},
      {"from=2026-02-01&actor=x", {after}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> ids;
    // actor=x is always prefixed so that sign-in events stay out; the third case repeating it
    // changes nothing.
    for (const auto& e : admin.Get("/api/v1/audit?actor=x&" + c.query).JSON()) ids.push_back(e["id"].get<int64_t>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_F(ReportRoutesTest, AuditPagingFormsAndLimits) {
  // 205 events with entity ids 1 to 205; newest first, page 1 of 50 holds 205 to 156 and page 2
  // holds 155 to 106.
  MustExec(*pool_,
           "INSERT INTO audit_events (actor_username, action, entity_type, entity_id) "
           "SELECT 'bulk', 'bulk.write', 'bulk', g::text FROM generate_series(1, 205) g");
  HttpClient admin = api_->Admin();

  // Page mode: an object with the page's items and the total of all matches.
  HttpResponse r = admin.Get("/api/v1/audit?actor=bulk&page=2&page_size=50");
  ASSERT_EQ(r.status, 200) << r.body;
  Json page = r.JSON();
  EXPECT_EQ(page["total"], 205);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["page_size"], 50);
  ASSERT_EQ(page["items"].size(), 50u);
  EXPECT_EQ(page["items"][0]["entity_id"], "155");  // newest first: 205..156 on page 1
  EXPECT_EQ(page["items"][49]["entity_id"], "106");
  // Defaults: page 1 of 100 when page_size is empty.
  page = admin.Get("/api/v1/audit?actor=bulk&page=1&page_size=").JSON();
  EXPECT_EQ(page["page_size"], 100);
  EXPECT_EQ(page["items"].size(), 100u);
  // The last page is short; past the end is empty with the total kept.
  EXPECT_EQ(admin.Get("/api/v1/audit?actor=bulk&page=5&page_size=50").JSON()["items"].size(), 5u);
  page = admin.Get("/api/v1/audit?actor=bulk&page=1000000&page_size=200").JSON();
  EXPECT_EQ(page["items"], Json::array());
  EXPECT_EQ(page["total"], 205);

  // Limit mode: an array.
  struct Limit {
    std::string query;
    size_t count;
  } limits[] = {{"", 200}, {"&limit=3", 3}, {"&limit=5000", 200}, {"&limit=0", 200},
                {"&limit=-4", 200}, {"&limit=1000", 205}, {"&limit=many", 200}, {"&page=", 200}};
  for (const auto& c : limits) {
    HttpResponse l = admin.Get("/api/v1/audit?actor=bulk" + c.query);
    ASSERT_TRUE(l.JSON().is_array()) << c.query << " " << l.body;
    EXPECT_EQ(l.JSON().size(), c.count) << c.query;
  }

  // page 1000000 is accepted above but 1000001 is not; every page or size error shares one
  // message.
  for (const std::string bad : {"page=0", "page=-1", "page=1&page_size=201", "page=1&page_size=0", "page=two",
                                "page=1000001", "page=1&page_size=x"}) {
    HttpResponse b = admin.Get("/api/v1/audit?" + bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.ErrorText(), "page must be positive and page_size must be between 1 and 200") << bad;
  }
  for (const auto& [query, error] : std::vector<std::pair<std::string, std::string>>{
           {"from=2026-1-1", "from must be YYYY-MM-DD"}, {"to=31.01.2026", "to must be YYYY-MM-DD"}}) {
    HttpResponse b = admin.Get("/api/v1/audit?" + query);
    EXPECT_EQ(b.status, 400) << query;
    EXPECT_EQ(b.ErrorText(), error) << query;
  }
}

TEST_F(ReportRoutesTest, AuditSingleEventAndFacets) {
  const int64_t id = Event("carol", "user.update", "user", "u-1", "2026-01-10T12:00:00Z", "why");
  Event("alice", "user.create", "user", "u-2", "2026-01-10T12:00:00Z");
  Event("alice", "device.create", "device", "d-1", "2026-01-10T12:00:00Z");
  HttpClient admin = api_->Admin();

  HttpResponse r = admin.Get("/api/v1/audit/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  Json e = r.JSON();
  EXPECT_EQ(e["actor_username"], "carol");
  EXPECT_EQ(e["reason"], "why");
  // The previous and new values come back as JSON text inside a string field, so they are parsed
  // before comparing.
  EXPECT_EQ(Json::parse(e["previous_values"].get<std::string>()), Json({{"a", 1}}));
  EXPECT_EQ(Json::parse(e["new_values"].get<std::string>()), Json({{"a", 2}}));
  EXPECT_EQ(e["created_at"], "2026-01-10T12:00:00Z");

  // The signed-in admin's id shows in its own sign-in event.
  Json own = admin.Get("/api/v1/audit?actor=admin&limit=1").JSON();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].contains("actor_id"));
  EXPECT_EQ(admin.Get("/api/v1/audit/" + std::to_string(own[0]["id"].get<int64_t>())).JSON()["actor_id"],
            UserID("admin"));

  // Text, a fraction and a number beyond the 64-bit range are refused as ids, while a well-formed
  // id with no event, negative ones included, gives 404.
  for (const auto& [target, status, error] : std::vector<std::tuple<std::string, int, std::string>>{
           {"abc", 400, "invalid event id"},
           {"1.5", 400, "invalid event id"},
           {"99999999999999999999", 400, "invalid event id"},
           {"987654321", 404, "not found"},
           {"-1", 404, "not found"}}) {
    HttpResponse b = admin.Get("/api/v1/audit/" + target);
    EXPECT_EQ(b.status, status) << target;
    EXPECT_EQ(b.ErrorText(), error) << target;
  }

  // Facets: distinct values, ascending; the admin's own sign-in is among them.
  Json facets = admin.Get("/api/v1/audit/facets").JSON();
  for (const auto& key : {"actions", "entity_types", "actors"}) {
    auto values = facets[key].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << key;
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << key;
  }
  auto actors = facets["actors"].get<std::vector<std::string>>();
  // Only actors present in this test appear; the manager client is made after this read.
  EXPECT_EQ(actors, (std::vector<std::string>{"admin", "alice", "carol"}));
  auto types = facets["entity_types"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::find(types.begin(), types.end(), "device") != types.end());

  // Administrators only.
  HttpClient manager = api_->Manager({ops_});
  // A manager gets 403 with the same error text on the list, the facets and a single event.
  for (const std::string& target : std::vector<std::string>{"/audit", "/audit/facets", "/audit/" + std::to_string(id)}) {
    HttpResponse m = manager.Get("/api/v1" + target);
    EXPECT_EQ(m.status, 403) << target;
    EXPECT_EQ(m.ErrorText(), "forbidden") << target;
  }
}

// Facets read straight from the service: empty arrays on an empty trail, and
// at most 500 values each, the smallest ones.
TEST_F(ReportRoutesTest, AuditFacetsAreNeverNullAndCapped) {
  // Calls the service on the pool directly, with no HTTP; no client has signed in, so the
  // truncated trail is still empty.
  Service svc(pool_);
  auto empty = svc.GetAuditFacets();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(ToJson(*empty), Json::parse(R"({"actions": [], "entity_types": [], "actors": []})"));

  // 600 entity types padded to four digits, so their text order matches their numbers; the cap
  // keeps the 500 smallest, type0001 to type0500.
  MustExec(*pool_,
           "INSERT INTO audit_events (actor_username, action, entity_type, entity_id) "
           "SELECT 'a', 'x', 'type' || lpad(g::text, 4, '0'), '1' FROM generate_series(1, 600) g");
  auto capped = svc.GetAuditFacets();
  ASSERT_TRUE(capped) << capped.error().text();
  ASSERT_EQ(capped->EntityTypes.size(), 500u);
  EXPECT_EQ(capped->EntityTypes.front(), "type0001");
  EXPECT_EQ(capped->EntityTypes.back(), "type0500");
  EXPECT_EQ(capped->Actions, std::vector<std::string>{"x"});
}

// ---------------------------------------------------------------- notifications

TEST_F(ReportRoutesTest, NotificationsCountWaitingWorkInScope) {
  HttpClient admin = api_->Admin();
  // Nothing waiting: an empty array.
  HttpResponse none = admin.Get("/api/v1/notifications");
  ASSERT_EQ(none.status, 200) << none.body;
  // With nothing waiting the body is exactly an empty array, never null.
  EXPECT_EQ(none.body, "[]");

  const std::string o = Employee(ops_, "O1"), s = Employee(sales_, "S1");
  const std::string od = Day(o, "2026-03-02", {"late", true, 5}), sd = Day(s, "2026-03-02", {"late", true, 5});
  Exception(od, "LATE_IN", "warning", "open");
  Exception(od, "MISSING_OUT", "error", "open");
  Exception(sd, "LATE_IN", "warning", "open");
  Exception(sd, "ABSENT", "error", "resolved");
  Flag(o, "2026-03-02", "OT15", 60, "flagged");
  Flag(s, "2026-03-02", "OT15", 60, "approved");
  const std::string device = testing::InsertDevice(*pool_, "front");
  for (const std::string code : {"77", "78"}) {
    const int64_t punch = testing::InsertRawPunch(*pool_, device, code, testing::At("2026-03-02T08:00:00Z"));
    MustExec(*pool_, "UPDATE clock_raw_punch_state SET compilation_status = 'unmapped' WHERE raw_punch_id = $1",
             punch);
  }
  testing::InsertRawPunch(*pool_, device, "79", testing::At("2026-03-02T08:01:00Z"));  // pending

  // Admin: 3 open exceptions (the resolved ABSENT is left out), 1 flagged overtime (the approved
  // one is left out), and 2 unmapped punches, the pending one not counted.
  EXPECT_EQ(admin.Get("/api/v1/notifications").JSON(), Json::parse(R"([
    {"id": "exceptions", "title": "3 attendance exceptions need review", "href": "/admin/exceptions"},
    {"id": "overtime", "title": "1 overtime flags need review", "href": "/admin/overtime"},
    {"id": "unmapped", "title": "2 punches need mapping", "href": "/admin/unmapped"}])"));

  // A manager of OPS: its own counts, manager links, no unmapped punches.
  EXPECT_EQ(api_->Manager({ops_}).Get("/api/v1/notifications").JSON(), Json::parse(R"([
    {"id": "exceptions", "title": "2 attendance exceptions need review", "href": "/manager/exceptions"},
    {"id": "overtime", "title": "1 overtime flags need review", "href": "/manager/overtime"}])"));
  // A manager of SALES: one exception, no overtime waiting.
  EXPECT_EQ(Names(api_->Manager({sales_}).Get("/api/v1/notifications").JSON(), "title"),
            std::vector<std::string>{"1 attendance exceptions need review"});
  // A manager without departments sees nothing.
  EXPECT_EQ(api_->Manager({}).Get("/api/v1/notifications").JSON(), Json::array());

  // Denied read permissions hide their counts; an explicit allow changes nothing.
  api_->AddUser("no-ot", "manager", {ops_});
  // Denying overtime.read removes the overtime entry, while an explicit allow of attendance.read
  // adds nothing the role did not already give.
  MustExec(*pool_,
           "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'overtime.read', false), "
           "($1, 'attendance.read', true)",
           UserID("no-ot"));
  EXPECT_EQ(Names(api_->SignIn("no-ot").Get("/api/v1/notifications").JSON(), "id"),
            std::vector<std::string>{"exceptions"});
  api_->AddUser("no-att", "manager", {ops_});
  // Denying attendance.read alone removes the exceptions entry and leaves overtime.
  MustExec(*pool_,
           "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'attendance.read', false)",
           UserID("no-att"));
  EXPECT_EQ(Names(api_->SignIn("no-att").Get("/api/v1/notifications").JSON(), "id"),
            std::vector<std::string>{"overtime"});
}

}  // namespace
}  // namespace kestrelon::report
