// The attendance review routes over real HTTP with the whole API assembled,
// against PostgreSQL: the day list and detail, the exception queue, single and
// bulk resolutions (concurrent ones included) and corrections, which the real
// worker then applies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attendance/worker/worker.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::attendance {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::MustExec;

// Site zone America/Jamaica: UTC-5 all year, so 08:00 local is 13:00Z.
class ReviewTest : public ::testing::Test {
 protected:
  // The database is created once for the whole suite and its URL kept in a static; each test then
  // empties its tables in SetUp instead of creating a new database.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("attendance_review")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // One TRUNCATE over every table the routes and worker touch, with CASCADE, so each test starts
    // from empty tables whatever the foreign keys between them.
    MustExec(*pool_,
             "TRUNCATE audit_events, attendance_sessions, attendance_exceptions, attendance_adjustments, "
             "attendance_days, attendance_recalc_requests, overtime_flags, periods, roster_assignments, punch_events, "
             "clock_raw_punch_state, clock_raw_punches, shift_templates, absence_codes, employees, departments, "
             "sessions, user_departments, users, devices CASCADE");
    // Dereferenced without a check, so the test aborts at once if the zone cannot be loaded; until
    // this line zone_ holds UTC.
    zone_ = *Zone::Load("America/Jamaica");
    // Built after zone_ is loaded so the assembled API works in the site zone rather than the UTC
    // default.
    api_ = std::make_unique<testing::ApiServer>(pool_, testing::ApiTestConfig(), zone_);
    // Two departments with one employee each (E1 in OPS, E2 in SALES); every scope check below
    // relies on E1 being outside a SALES manager's view and E2 outside an OPS manager's.
    deptA_ = testing::InsertDepartment(*pool_, "OPS");
    deptB_ = testing::InsertDepartment(*pool_, "SALES");
    e1_ = testing::InsertEmployee(*pool_, deptA_, "E1");
    e2_ = testing::InsertEmployee(*pool_, deptB_, "E2");
  }
  // Only the server is dropped here; pool_ is replaced by the next SetUp.
  void TearDown() override { api_.reset(); }

  // Writes a day row directly with worked_minutes fixed at 60 and returns its id as text; an empty
  // optional shift or absence becomes SQL NULL.
  std::string InsertDay(const std::string& emp, Date date, const std::string& status,
                        std::optional<std::string> shift = std::nullopt,
                        std::optional<std::string> absence = std::nullopt, bool locked = false) {
    return MustExec(*pool_,
                    "INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, "
                    "absence_code_id, worked_minutes, locked) VALUES ($1, $2, $3, $4, $5, 60, $6) RETURNING id::text",
                    emp, FormatDate(date), status, shift, absence, locked)[0][0]
        .c_str();
  }
  // INSERT ... SELECT copies employee_id and work_date from the day, so an exception always
  // matches its day; created_at defaults to one fixed instant, and tests that check ordering pass
  // their own.
  std::string InsertException(const std::string& day, const std::string& code, const std::string& severity = "critical",
                              const std::string& status = "open", const std::string& created = "2026-05-04T12:00:00Z") {
    return MustExec(*pool_,
                    "INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, "
                    "severity, status, created_at) SELECT id, employee_id, work_date, $2, $3, $4, $5 "
                    "FROM attendance_days WHERE id = $1 RETURNING id::text",
                    day, code, severity, status, created)[0][0]
        .c_str();
  }
  // Periods are matched by date range only; status strings such as "locked" or "exported" are what
  // the routes refuse.
  std::string InsertPeriod(const std::string& start, const std::string& end, const std::string& status) {
    return MustExec(*pool_,
                    "INSERT INTO periods (name, start_date, end_date, status) VALUES ('P', $1, $2, $3) "
                    "RETURNING id::text",
                    start, end, status)[0][0]
        .c_str();
  }
  std::string ExceptionStatus(const std::string& id) {
    return MustExec(*pool_, "SELECT status FROM attendance_exceptions WHERE id = $1", id)[0][0].c_str();
  }
  // Reads the first column of the first row as an int, so it suits single-value COUNT queries.
  int Count(const std::string& sql) { return MustExec(*pool_, sql)[0][0].as<int>(); }
  // A non-array (such as the JSON null the list routes return when nothing matches) yields an
  // empty vector instead of throwing.
  static std::vector<std::string> IDs(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& item : list) out.push_back(item["id"].get<std::string>());
    }
    return out;
  }
  static Json Resolution(const std::string& type, const std::string& reason) {
    return {{"resolution_type", type}, {"resolution_reason", reason}};
  }
  // Defaults give a valid accepted resolution with a non-blank reason, so a case only spells out
  // what it means to break.
  static Json Bulk(const std::vector<std::string>& ids, const std::string& type = "accepted",
                   const std::string& reason = "checked") {
    return {{"exception_ids", ids}, {"resolution_type", type}, {"resolution_reason", reason}};
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  Zone zone_ = Zone::UTC();
  std::unique_ptr<testing::ApiServer> api_;
  std::string deptA_, deptB_, e1_, e2_;
};
std::string* ReviewTest::url_ = nullptr;

// Dates here are relative to the current day in the site zone, because the default window is
// computed from the server's current time.
TEST_F(ReviewTest, DayListTakesDefaultsFiltersAndScope) {
  const Date today = zone_.DateOf(SystemNow());
  using std::chrono::days;
  const std::string shift = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
  const std::string sick = MustExec(*pool_,
                                    "INSERT INTO absence_codes (code, name, export_code) VALUES ('SICK', 'Sick', 'S') "
                                    "RETURNING id::text")[0][0]
                               .c_str();
  // Five days chosen around the default window: today and today-14 fall inside it, today-15 and
  // tomorrow fall outside.
  const std::string e1Today = InsertDay(e1_, today, "present", shift);
  const std::string e1Oldest = InsertDay(e1_, today - days(14), "late");
  const std::string e1TooOld = InsertDay(e1_, today - days(15), "present");
  const std::string e1Tomorrow = InsertDay(e1_, today + days(1), "scheduled");
  // Same date as e1Today, so the order between these two shows the secondary sort by employee code
  // (E1 before E2).
  const std::string e2Today = InsertDay(e2_, today, "absent", std::nullopt, sick);

  HttpClient admin = api_->Admin();
  // No dates, and dates that do not read: the last 14 days up to today,
  // newest first, then by employee code.
  for (const std::string& query : std::vector<std::string>{"", "?start_date=yesterday&end_date=2026-13-01",
                                                           "?start_date=" + FormatDate(today) + "T00:00:00Z"}) {
    // Each query, none, unparseable dates, or a full timestamp instead of a date, must fall back
    // to the default window; the timestamp form would otherwise have narrowed the list to today
    // alone.
    HttpResponse r = admin.Get("/api/v1/attendance/days" + query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(IDs(r.JSON()), (std::vector<std::string>{e1Today, e2Today, e1Oldest})) << query;
  }
  // Explicit dates, both inclusive.
  HttpResponse r = admin.Get("/api/v1/attendance/days?start_date=" + FormatDate(today - days(15)) +
                             "&end_date=" + FormatDate(today + days(1)));
  // A window from today-15 to tomorrow inclusive returns all five days, newest date first.
  EXPECT_EQ(IDs(r.JSON()), (std::vector<std::string>{e1Tomorrow, e1Today, e2Today, e1Oldest, e1TooOld}));
  // The status filter is exact.
  EXPECT_EQ(IDs(admin.Get("/api/v1/attendance/days?status=absent").JSON()), (std::vector<std::string>{e2Today}));
  // "ABSENT" matches nothing because the status match is case-sensitive, and an empty result is
  // serialised as the literal null, not [].
  EXPECT_EQ(admin.Get("/api/v1/attendance/days?status=ABSENT").body, "null");

  // A listed day carries its joined names and no detail members.
  Json first = admin.Get("/api/v1/attendance/days").JSON()[0];
  // The first entry of the default list is e1Today, so these are its joined employee, department
  // and shift values.
  EXPECT_EQ(first["employee_code"], "E1");
  EXPECT_EQ(first["employee_name"], "Test E1");
  EXPECT_EQ(first["department_name"], "OPS");
  EXPECT_EQ(first["shift_code"], "DAY");
  // work_date comes back as midnight UTC of that date, not as a bare date.
  EXPECT_EQ(first["work_date"], FormatDate(today) + "T00:00:00Z");
  for (const char* member : {"scheduled_start_time", "sessions", "exceptions", "punches", "audit_events",
                             "absence_code", "locked_by_period_id", "prev_day_id"}) {
    EXPECT_FALSE(first.contains(member)) << member;
  }
  // The second entry is e2Today, whose absence code is joined in the list even though the absence
  // id member is not.
  EXPECT_EQ(admin.Get("/api/v1/attendance/days").JSON()[1]["absence_code"], "SICK");

  // Managers see their departments only; none at all gives null.
  EXPECT_EQ(IDs(api_->Manager({deptB_}).Get("/api/v1/attendance/days").JSON()), (std::vector<std::string>{e2Today}));
  // A manager with no departments sees nothing at all, again as null.
  EXPECT_EQ(api_->Manager({}).Get("/api/v1/attendance/days").body, "null");
}

TEST_F(ReviewTest, DayDetailShowsEverythingThatDecidedTheDay) {
  const std::string shift = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
  const Date date = testing::Day("2026-05-04");
  // Neighbours are the same employee's nearest earlier and later days, not adjacent dates: Apr 30
  // and May 6 around May 4.
  const std::string prev = InsertDay(e1_, testing::Day("2026-04-30"), "present");
  const std::string day = InsertDay(e1_, date, "incomplete", shift);
  const std::string next = InsertDay(e1_, testing::Day("2026-05-06"), "present");
  // Same date for E2: if neighbours were not filtered by employee this row could be chosen
  // instead.
  InsertDay(e2_, date, "present");  // another employee's day is no neighbour
  // Sessions are inserted seq 2 first, so the detail must sort by session_seq; the second has no
  // out_time yet.
  MustExec(*pool_,
           "INSERT INTO attendance_sessions (attendance_day_id, in_time, out_time, worked_minutes, session_seq) VALUES "
           "($1, '2026-05-04T17:30:00Z', NULL, 0, 2), ($1, '2026-05-04T13:00:00Z', '2026-05-04T17:00:00Z', 240, 1)",
           day);
  // The resolved LATE_IN is created an hour earlier, so the detail lists it first: day exceptions
  // are shown in any status, oldest created first.
  const std::string missed = InsertException(day, "MISSED_OUT", "critical", "open", "2026-05-04T22:00:00Z");
  const std::string late = InsertException(day, "LATE_IN", "warning", "resolved", "2026-05-04T21:00:00Z");
  // Punches: one from a clock, a manual one, a void one; the window is 6 hours
  // before local midnight (05:00Z) to 30 hours after it, ends included.
  const std::string device = testing::InsertDevice(*pool_, {.name = "Front door"});
  // A raw clock punch carrying clock user code "0042", linked below so the detail can join device
  // name and code through it.
  const int64_t raw = testing::InsertRawPunch(*pool_, device, "0042", testing::At("2026-05-04T13:00:00Z"));
  // Inserts an 'in' punch for E1, optionally linked to a raw punch, and returns the punch id.
  auto punch = [&](const std::string& at, std::optional<int64_t> rawID, const char* source, bool isVoid) {
    return std::string(MustExec(*pool_,
                                "INSERT INTO punch_events (employee_id, raw_punch_id, punch_time, direction, source, "
                                "is_void) VALUES ($1, $2, $3, 'in', $4, $5) RETURNING id::text",
                                e1_, rawID, at, source, isVoid)[0][0]
                           .c_str());
  };
  // Local midnight of May 4 is 05:00Z; six hours earlier is 23:00Z May 3 and thirty hours later is
  // 11:00Z May 5, so these two probes sit one second outside each end.
  punch("2026-05-03T22:59:59Z", std::nullopt, "manual", false);  // outside, just before
  // Void punches are still shown; this one sits exactly on the opening edge.
  const std::string windowStart = punch("2026-05-03T23:00:00Z", std::nullopt, "manual", true);
  const std::string fromClock = punch("2026-05-04T13:00:00Z", raw, "clock", false);
  const std::string windowEnd = punch("2026-05-05T11:00:00Z", std::nullopt, "manual", false);
  punch("2026-05-05T11:00:01Z", std::nullopt, "manual", false);  // outside, just after
  // Flags on May 4 and May 5; only the one on the day's own date belongs in the detail.
  MustExec(*pool_,
           "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, status) VALUES "
           "($1, '2026-05-04', 'DAILY', 30, 'flagged'), ($1, '2026-05-05', 'DAILY', 45, 'flagged')",
           e1_);

  HttpClient admin = api_->Admin();
  // Two corrections through the route: they show newest first, and in the
  // day's history.
  for (const char* note : {"first", "second"}) {
    // Notes go through the real route so the adjustments and their audit events are written by the
    // API, with the admin as author.
    HttpResponse r = admin.PostJSON("/api/v1/attendance/days/" + day + "/adjustments", {{"adjustment_type", "add_note"},
                                                                                        {"reason_code", "NOTE"},
                                                                                        {"reason_text", note},
                                                                                        {"payload", {{"text", note}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The template changes after the day was computed: the detail shows its
  // current times.
  MustExec(*pool_, "UPDATE shift_templates SET start_time = '07:30', end_time = '15:30' WHERE id = $1", shift);

  HttpResponse r = admin.Get("/api/v1/attendance/days/" + day);
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = r.JSON();
  EXPECT_EQ(d["id"], day);
  EXPECT_EQ(d["day_status"], "incomplete");
  EXPECT_EQ(d["shift_code"], "DAY");
  // Times come back as HH:MM:SS strings.
  EXPECT_EQ(d["scheduled_start_time"], "07:30:00");
  EXPECT_EQ(d["scheduled_end_time"], "15:30:00");
  ASSERT_EQ(d["sessions"].size(), 2u);
  EXPECT_EQ(d["sessions"][0]["session_seq"], 1);
  EXPECT_EQ(d["sessions"][0]["out_time"], "2026-05-04T17:00:00Z");
  // An open session omits out_time instead of sending null.
  EXPECT_FALSE(d["sessions"][1].contains("out_time"));
  EXPECT_EQ(IDs(d["exceptions"]), (std::vector<std::string>{late, missed}));
  // Exceptions inside a day omit the employee fields the queue adds.
  EXPECT_FALSE(d["exceptions"][0].contains("employee_name"));
  EXPECT_EQ(IDs(d["punches"]), (std::vector<std::string>{windowStart, fromClock, windowEnd}));
  EXPECT_EQ(d["punches"][0]["is_void"], true);
  // A manual punch has no raw punch, so no device member at all.
  EXPECT_FALSE(d["punches"][0].contains("device_name"));
  EXPECT_EQ(d["punches"][1]["device_name"], "Front door");
  EXPECT_EQ(d["punches"][1]["clock_user_code"], "0042");
  // The clock punch carries its raw punch id and the device and user code reached through it.
  EXPECT_EQ(d["punches"][1]["raw_punch_id"], raw);
  ASSERT_EQ(d["adjustments"].size(), 2u);
  EXPECT_EQ(d["adjustments"][0]["reason_text"], "second");
  // The payload is returned as JSON text, in the database's own jsonb text form, not as a nested
  // object.
  EXPECT_EQ(d["adjustments"][0]["adjustment_payload"], R"({"text": "second"})");
  // "applied" because the day is neither locked nor in a locked period.
  EXPECT_EQ(d["adjustments"][0]["status"], "applied");
  EXPECT_EQ(d["adjustments"][0]["created_by_username"], "admin");
  // Only the May 4 flag; approved_minutes reads 0 though the insert gave none.
  ASSERT_EQ(d["overtime_flags"].size(), 1u);
  EXPECT_EQ(d["overtime_flags"][0]["flagged_minutes"], 30);
  EXPECT_EQ(d["overtime_flags"][0]["approved_minutes"], 0);
  // The two corrections each wrote one event; they come newest first by their integer id.
  ASSERT_EQ(d["audit_events"].size(), 2u);
  EXPECT_TRUE(d["audit_events"][0]["id"].is_number_integer());
  EXPECT_GT(d["audit_events"][0]["id"].get<int64_t>(), d["audit_events"][1]["id"].get<int64_t>());
  EXPECT_EQ(d["audit_events"][0]["action"], "attendance.correct");
  EXPECT_EQ(d["audit_events"][0]["actor_username"], "admin");
  EXPECT_EQ(d["prev_day_id"], prev);
  EXPECT_EQ(d["next_day_id"], next);

  // The history holds the 20 newest events of the day.
  MustExec(*pool_,
           "INSERT INTO audit_events (actor_username, action, entity_type, entity_id) "
           "SELECT 'system', 'test.event', 'test', $1 FROM generate_series(1, 25)",
           day);
  EXPECT_EQ(admin.Get("/api/v1/attendance/days/" + day).JSON()["audit_events"].size(), 20u);

  // A day without any of it leaves the lists out.
  Json bare = admin.Get("/api/v1/attendance/days/" + next).JSON();
  for (const char* member : {"sessions", "exceptions", "punches", "adjustments", "overtime_flags", "audit_events",
                             "next_day_id", "scheduled_start_time"}) {
    EXPECT_FALSE(bare.contains(member)) << member;
  }
  // Its previous day is the May 4 day, not E2's row on that date.
  EXPECT_EQ(bare["prev_day_id"], day);

  // Refusals.
  EXPECT_EQ(admin.Get("/api/v1/attendance/days/nope").ErrorText(), "invalid id");
  // A well-formed id with no row gives 404.
  HttpResponse missing = admin.Get("/api/v1/attendance/days/7d3f7d2e-0000-4000-8000-000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.ErrorText(), "not found");
  // A day outside the manager's departments is answered exactly as a missing one, so its existence
  // is not shown.
  HttpResponse outside = api_->Manager({deptB_}).Get("/api/v1/attendance/days/" + day);
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.ErrorText(), "not found");
  EXPECT_EQ(api_->Manager({deptA_}).Get("/api/v1/attendance/days/" + day).status, 200);
}

TEST_F(ReviewTest, QueueListsOpenExceptionsInScope) {
  // Two E1 days and one E2 day give the queue rows on two dates and from two departments.
  const std::string d1 = InsertDay(e1_, testing::Day("2026-05-04"), "incomplete");
  const std::string d1b = InsertDay(e1_, testing::Day("2026-05-05"), "late");
  const std::string d2 = InsertDay(e2_, testing::Day("2026-05-04"), "absent");
  const std::string a = InsertException(d1, "MISSED_OUT", "critical", "open", "2026-05-04T22:00:00Z");
  const std::string b = InsertException(d1, "LATE_IN", "warning", "open", "2026-05-04T23:00:00Z");
  const std::string c = InsertException(d1b, "LATE_IN", "warning", "open", "2026-05-05T01:00:00Z");
  const std::string e = InsertException(d2, "ABSENT", "critical", "open", "2026-05-04T20:00:00Z");
  // A resolved and an auto-cleared exception that the queue must leave out.
  InsertException(d2, "CLOCK_GAP", "warning", "resolved");
  InsertException(d1b, "SHORT_DAY", "warning", "auto_cleared");

  HttpClient admin = api_->Admin();
  HttpResponse r = admin.Get("/api/v1/attendance/exceptions");
  ASSERT_EQ(r.status, 200) << r.body;
  // Newest work date first, then newest created first.
  EXPECT_EQ(IDs(r.JSON()), (std::vector<std::string>{c, b, a, e}));
  Json first = r.JSON()[0];
  EXPECT_EQ(first["employee_name"], "Test E1");
  EXPECT_EQ(first["employee_code"], "E1");
  EXPECT_EQ(first["department_name"], "OPS");
  EXPECT_EQ(first["status"], "open");
  // Open rows omit the resolution members.
  EXPECT_FALSE(first.contains("resolution_type"));
  EXPECT_EQ(IDs(admin.Get("/api/v1/attendance/exceptions?severity=critical").JSON()), (std::vector<std::string>{a, e}));
  // No info-severity rows, so null.
  EXPECT_EQ(admin.Get("/api/v1/attendance/exceptions?severity=info").body, "null");
  // A SALES manager sees only E2's open exception.
  EXPECT_EQ(IDs(api_->Manager({deptB_}).Get("/api/v1/attendance/exceptions").JSON()), (std::vector<std::string>{e}));
  EXPECT_EQ(api_->Manager({}).Get("/api/v1/attendance/exceptions").body, "null");
}

TEST_F(ReviewTest, ResolveOneExceptionAndItsRefusals) {
  const std::string d1 = InsertDay(e1_, testing::Day("2026-05-04"), "incomplete");
  const std::string d2 = InsertDay(e2_, testing::Day("2026-05-04"), "absent");
  // An Apr 10 day without the lock flag; only the locked period over Apr 1-15 refuses its
  // exception.
  const std::string dLocked = InsertDay(e1_, testing::Day("2026-04-10"), "present");
  const std::string x = InsertException(d1, "MISSED_OUT");
  const std::string other = InsertException(d2, "ABSENT");
  const std::string inPeriod = InsertException(dLocked, "LATE_IN");
  // Inserted after the exceptions: the period is checked when a request arrives, not when the rows
  // were made.
  InsertPeriod("2026-04-01", "2026-04-15", "locked");
  const std::string unknown = "7d3f7d2e-0000-4000-8000-000000000000";

  HttpClient admin = api_->Admin();
  HttpClient manager = api_->Manager({deptA_});
  const auto resolve = [](HttpClient& c, const std::string& id, const Json& body) {
    return c.PostJSON("/api/v1/attendance/exceptions/" + id + "/resolve", body);
  };
  struct Case {
    const char* name;
    HttpClient* client;
    std::string id;
    Json body;
    int status;
    std::string error;
  };
  // Each case breaks one rule and expects its status and message; the order shows which check
  // comes first, since later cases keep an id and body that pass the earlier checks.
  const std::vector<Case> refusals = {
      {"bad id", &admin, "x1", Resolution("accepted", "ok"), 400, "invalid id"},
      {"body not an object", &admin, x, Json::array(), 400, "invalid request body"},
      {"type of the wrong kind", &admin, x, {{"resolution_type", 3}}, 400, "invalid request body"},
      {"blank reason", &admin, x, Resolution("accepted", " \t\u3000"), 400, "resolution reason is required"},
      {"unknown type", &admin, x, Resolution("Accepted", "ok"), 400, "invalid resolution type"},
      {"no such exception", &admin, unknown, Resolution("accepted", "ok"), 404, "not found"},
      {"outside the manager's scope", &manager, other, Resolution("accepted", "ok"), 404, "not found"},
      {"locked period", &admin, inPeriod, Resolution("accepted", "ok"), 400, "period is locked"},
  };
  // Every refusal is sent; the status message is printed with the body so a failure shows what
  // came back.
  for (const auto& k : refusals) {
    HttpResponse r = resolve(*k.client, k.id, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), k.error) << k.name;
  }
  // No refusal may leave any exception out of the open state.
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_exceptions WHERE status <> 'open'"), 0);

  // The manager resolves an exception in scope; the reason is trimmed.
  HttpResponse ok = resolve(manager, x, Resolution("corrected", "  fixed at the desk  "));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON(), Json({{"status", "resolved"}}));
  // resolved_by is joined to users to get the resolver's username for the audit check below.
  auto row = MustExec(*pool_,
                      "SELECT x.status, x.resolution_type, x.resolution_reason, u.username, x.resolved_at IS NOT NULL "
                      "FROM attendance_exceptions x JOIN users u ON u.id = x.resolved_by WHERE x.id = $1",
                      x)[0];
  EXPECT_STREQ(row[0].c_str(), "resolved");
  EXPECT_STREQ(row[1].c_str(), "corrected");
  EXPECT_STREQ(row[2].c_str(), "fixed at the desk");
  EXPECT_TRUE(row[4].as<bool>());
  // The single audit row for this resolution, with a check that its actor is the same user
  // recorded as resolver.
  auto ev = MustExec(*pool_,
                     "SELECT entity_type, reason, new_values::text, actor_username = $2 FROM audit_events "
                     "WHERE action = 'exception.resolve' AND entity_id = $1",
                     x, std::string(row[3].c_str()));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_STREQ(ev[0][0].c_str(), "attendance_exception");
  EXPECT_STREQ(ev[0][1].c_str(), "fixed at the desk");
  // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(nlohmann::json::parse(ev[0][2].c_str()),
            nlohmann::json::parse(
                R"({"bulk": true, "resolution_reason": "fixed at the desk", "resolution_type": "corrected"})"));
  EXPECT_TRUE(ev[0][3].as<bool>());

  // Resolving it again changes nothing.
  HttpResponse again = resolve(admin, x, Resolution("dismissed", "again"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.ErrorText(), "exception not found or already resolved");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'exception.resolve'"), 1);
}

TEST_F(ReviewTest, BulkResolveIsAllOrNothing) {
  const std::string d1 = InsertDay(e1_, testing::Day("2026-05-04"), "incomplete");
  const std::string d2 = InsertDay(e2_, testing::Day("2026-05-04"), "absent");
  // An Apr 10 day without the lock flag, inside the exported period inserted below.
  const std::string dExported = InsertDay(e1_, testing::Day("2026-04-10"), "present");
  const std::string a = InsertException(d1, "MISSED_OUT");
  const std::string b = InsertException(d1, "LATE_IN", "warning");
  const std::string c = InsertException(d2, "ABSENT");
  // Already resolved before any request, to show the bulk route skips it instead of refusing.
  const std::string done = InsertException(d2, "CLOCK_GAP", "warning", "resolved");
  const std::string exported = InsertException(dExported, "LATE_IN", "warning");
  // The period is exported, and the day does not carry the lock flag: the
  // period alone refuses it.
  InsertPeriod("2026-04-01", "2026-04-15", "exported");
  const std::string unknown = "7d3f7d2e-0000-4000-8000-000000000000";

  HttpClient admin = api_->Admin();
  HttpClient manager = api_->Manager({deptA_});
  const auto bulk = [](HttpClient& cl, const Json& body) {
    return cl.PostJSON("/api/v1/attendance/exceptions/bulk-resolve", body);
  };
  // 501 copies of one id, one above the limit of 500.
  std::vector<std::string> tooMany(501, a);
  struct Case {
    const char* name;
    HttpClient* client;
    Json body;
    int status;
    std::string error;
  };
  // Refusals in the order the route checks them; the 501 case also carries a bad type and a blank
  // reason, so the count must be checked before anything else.
  const std::vector<Case> refusals = {
      {"no ids", &admin, Bulk({}), 400, "select between 1 and 500 exceptions"},
      {"ids null", &admin, Json{{"exception_ids", nullptr}, {"resolution_type", "accepted"}}, 400,
       "select between 1 and 500 exceptions"},
      {"501 ids, before any is read", &admin, Bulk(tooMany, "bad type", ""), 400,
       "select between 1 and 500 exceptions"},
      {"an id that is no UUID", &admin, Bulk({a, "nope"}), 400, "invalid request body"},
      {"blank reason", &admin, Bulk({a}, "accepted", "  "), 400, "resolution reason is required"},
      {"unknown type", &admin, Bulk({a}, "approved"), 400, "invalid resolution type"},
      {"second lies in an exported period", &admin, Bulk({a, exported, b}), 400, "period is locked"},
      {"unknown id after a good one", &admin, Bulk({a, unknown}), 400, "exception not found"},
      {"manager: one id outside the scope", &manager, Bulk({a, c}), 404, "not found"},
  };
  // After each refusal nothing may have been written; this is checked once after the loop.
  for (const auto& k : refusals) {
    HttpResponse r = bulk(*k.client, k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), k.error) << k.name;
  }
  // Nothing of a refused request remains.
  EXPECT_EQ(ExceptionStatus(a), "open");
  EXPECT_EQ(ExceptionStatus(b), "open");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'exception.resolve'"), 0);

  // A resolved one (and a repeated id) is skipped and not counted.
  HttpResponse r = bulk(admin, Bulk({a, done, c, a}, "dismissed", "duplicate punches"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json({{"status", "resolved"}, {"resolved_count", 2}}));
  EXPECT_EQ(ExceptionStatus(a), "resolved");
  EXPECT_EQ(ExceptionStatus(c), "resolved");
  EXPECT_EQ(ExceptionStatus(b), "open");
  // One audit event per row actually resolved; skipped and repeated ids write none.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'exception.resolve'"), 2);
  // Every row of one request carries the same time.
  EXPECT_EQ(
      Count("SELECT count(DISTINCT resolved_at) FROM attendance_exceptions WHERE id IN ('" + a + "', '" + c + "')"), 1);
  // The manager's own exceptions.
  EXPECT_EQ(bulk(manager, Bulk({b})).JSON()["resolved_count"], 1);
}

// Two supervisors at once: held back behind a lock on the days until both
// requests wait, then let go together.
TEST_F(ReviewTest, ConcurrentResolutionsNeverBothTakeOneException) {
  const std::string d1 = InsertDay(e1_, testing::Day("2026-05-04"), "incomplete");
  const std::string d2 = InsertDay(e2_, testing::Day("2026-05-04"), "absent");
  // x and y are on E1's day, z on E2's, so the bulk requests below touch both days.
  const std::string x = InsertException(d1, "MISSED_OUT");
  const std::string y = InsertException(d1, "LATE_IN", "warning");
  const std::string z = InsertException(d2, "ABSENT");
  HttpClient first = api_->Admin();
  // A second session for the same user, so the two requests travel on separate clients.
  HttpClient second = api_->SignIn("admin");

  // Runs two requests against each other: a transaction takes FOR UPDATE row locks on both days,
  // both requests start in their own threads, and the lambda waits until two backends of this
  // database are waiting on a lock before rolling back, so both proceed at the same moment.
  const auto race = [&](const std::function<HttpResponse(HttpClient&)>& one,
                        const std::function<HttpResponse(HttpClient&)>& two) {
    auto hold = pool_->Begin();
    EXPECT_TRUE(hold);
    EXPECT_TRUE(hold->Exec("SELECT 1 FROM attendance_days WHERE id IN ($1, $2) FOR UPDATE", d1, d2));
    HttpResponse r1, r2;
    std::thread t1([&] { r1 = one(first); });
    std::thread t2([&] { r2 = two(second); });
    // Both wait on the held rows.
    for (int i = 0; i < 500; ++i) {
      if (Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
                "current_database()") >= 2)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly two waiters: both requests reached the row locks before being released.
    EXPECT_EQ(
        Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"),
        2);
    // Rolling back releases both rows together; the threads are joined before their responses are
    // read.
    hold->Rollback();
    t1.join();
    t2.join();
    return std::make_pair(r1, r2);
  };

  // The same exception: one resolves it, the other finds it no longer open.
  auto single = [&](const std::string& type) {
    // type is captured by value because the outer lambda's parameter dies when it returns; it also
    // serves as the reason text.
    return [&, type](HttpClient& c) {
      return c.PostJSON("/api/v1/attendance/exceptions/" + x + "/resolve", Resolution(type, type));
    };
  };
  auto [s1, s2] = race(single("accepted"), single("dismissed"));
  // Exactly one of the two gets 200.
  EXPECT_EQ((s1.status == 200) + (s2.status == 200), 1) << s1.body << " " << s2.body;
  const HttpResponse& loser = s1.status == 200 ? s2 : s1;
  EXPECT_EQ(loser.ErrorText(), "exception not found or already resolved");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE entity_id = '" + x + "'"), 1);
  auto winner = MustExec(*pool_, "SELECT resolution_type FROM attendance_exceptions WHERE id = $1", x)[0][0];
  // The stored type is the winner's, so the loser wrote nothing.
  EXPECT_STREQ(winner.c_str(), s1.status == 200 ? "accepted" : "dismissed");

  // Overlapping bulk sets in opposite orders: no deadlock, each exception
  // resolved and recorded once.
  auto [b1, b2] = race(
      [&](HttpClient& c) {
        return c.PostJSON("/api/v1/attendance/exceptions/bulk-resolve", Bulk({y, z}));
      },
      [&](HttpClient& c) {
        return c.PostJSON("/api/v1/attendance/exceptions/bulk-resolve", Bulk({z, y, x}));
      });
  ASSERT_EQ(b1.status, 200) << b1.body;
  ASSERT_EQ(b2.status, 200) << b2.body;
  // Both succeed and between them resolve the two open rows once, whichever took each.
  EXPECT_EQ(b1.JSON()["resolved_count"].get<int>() + b2.JSON()["resolved_count"].get<int>(), 2);
  // 3 events: x from the first race plus y and z, none twice.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'exception.resolve'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_exceptions WHERE status = 'resolved'"), 3);
}

// Corrections through the route, then the real worker: a day worked from
// 08:20 with no exit, rostered 08:00-16:00.
class CorrectionTest : public ReviewTest {
 protected:
  // Adds the DAY shift used by every worked day, a LATE shift as override target and a SICK
  // absence code; the admin client is kept for every correction.
  void SetUp() override {
    ReviewTest::SetUp();
    shift_ = testing::InsertShift(*pool_, "DAY", "08:00", "16:00");
    late_ = testing::InsertShift(*pool_, "LATE", "12:00", "20:00");
    sick_ = MustExec(*pool_,
                     "INSERT INTO absence_codes (code, name, export_code) VALUES ('SICK', 'Sick', 'S') "
                     "RETURNING id::text")[0][0]
                .c_str();
    admin_ = std::make_unique<HttpClient>(api_->Admin());
  }
  // An employee with the day above, computed by the worker; the day's id.
  std::string WorkedDay(const std::string& code) {
    const std::string emp = testing::InsertEmployee(*pool_, deptA_, code);
    testing::PublishRoster(*pool_, emp, "2026-05-04", shift_);
    punch_ = MustExec(*pool_,
                      "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
                      "VALUES ($1, '2026-05-04T13:20:00Z', 'in', 'clock') RETURNING id::text",
                      emp)[0][0]
                 .c_str();
    // The day only exists after the worker has processed this request.
    Request(emp);
    Rebuild();
    return MustExec(*pool_, "SELECT id::text FROM attendance_days WHERE employee_id = $1", emp)[0][0].c_str();
  }
  // An upsert: a second request for the same employee and date bumps dirty_seq, so the day becomes
  // pending again.
  void Request(const std::string& emp) {
    MustExec(*pool_,
             "INSERT INTO attendance_recalc_requests (employee_id, work_date) VALUES ($1, '2026-05-04') "
             "ON CONFLICT (employee_id, work_date) DO UPDATE SET dirty_seq = attendance_recalc_requests.dirty_seq + 1",
             emp);
  }
  // Every pending day rebuilt at 22:00 local, after the exit was due.
  void Rebuild() {
    // The worker's clock is fixed at 03:00Z May 5, which is 22:00 local May 4, so results never
    // depend on when the test runs.
    Worker w(pool_, Engine(), zone_, [] { return testing::At("2026-05-05T03:00:00Z"); });
    w.processPendingRequests();
    // Every request must be processed, so a failing rebuild shows here rather than as a wrong
    // summary.
    EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq"), 0);
  }
  HttpResponse Correct(const std::string& day, const std::string& type, const Json& payload,
                       const std::string& reason = "clocked out at the desk") {
    Json body = {{"adjustment_type", type}, {"reason_code", "FIX"}, {"reason_text", reason}};
    // A discarded JSON value means leave the payload member out of the request body.
    if (!payload.is_discarded()) body["payload"] = payload;
    return admin_->PostJSON("/api/v1/attendance/days/" + day + "/adjustments", body);
  }
  // The day as status, worked minutes, shift code, absence code and its
  // exceptions "CODE:status" in code order.
  std::string Summary(const std::string& day) {
    // One line of text, so a whole day can be compared with one string; exception pairs are sorted
    // by code and an empty set gives an empty tail.
    auto r = MustExec(*pool_,
                      "SELECT d.day_status || ' ' || d.worked_minutes || ' ' || COALESCE(st.code, '-') || ' ' || "
                      "COALESCE(ac.code, '-') || ' ' || COALESCE((SELECT string_agg(x.exception_code || ':' || "
                      "x.status, ',' ORDER BY x.exception_code) FROM attendance_exceptions x "
                      "WHERE x.attendance_day_id = d.id), '') FROM attendance_days d "
                      "LEFT JOIN shift_templates st ON st.id = d.shift_template_id "
                      "LEFT JOIN absence_codes ac ON ac.id = d.absence_code_id WHERE d.id = $1",
                      day);
    return r[0][0].c_str();
  }
  int64_t DirtySeq(const std::string& day) {
    // The request is found through the day's employee and date, not its id.
    return MustExec(*pool_,
                    "SELECT r.dirty_seq FROM attendance_recalc_requests r JOIN attendance_days d "
                    "ON d.employee_id = r.employee_id AND d.work_date = r.work_date WHERE d.id = $1",
                    day)[0][0]
        .as<int64_t>();
  }

  std::string shift_, late_, sick_, punch_;
  std::unique_ptr<HttpClient> admin_;
};

// The day WorkedDay builds: arrival at 08:20 is late, no exit, so incomplete with 0 minutes and
// both exceptions open.
constexpr char kWorked[] = "incomplete 0 DAY - LATE_IN:open,MISSED_OUT:open";

// Every correction type is tried with a bad payload, then a good one, each on its own freshly
// worked day.
TEST_F(CorrectionTest, EachTypeWithABadPayloadAndAGoodOne) {
  const std::string unknown = "7d3f7d2e-0000-4000-8000-000000000000";
  struct Case {
    std::string type;
    Json bad;
    // Some bad payloads are accepted: stored and queued, but the rebuild reads nothing from them.
    int badStatus;  // 200: stored, and the rebuild reads nothing from it
    std::string badError;
    std::function<Json()> good;
    std::string after;  // the day once the worker applied the good one
  };
  // Good results: an exit at 16:00 local (21:00Z) gives 13:20 to 21:00, 460 minutes, short of the
  // 480 rostered, so SHORT_DAY opens; voiding the only punch leaves an absent day; LATE (12:00)
  // makes the 08:20 arrival not late; SICK keeps the status but clears LATE_IN.
  const std::vector<Case> cases = {
      {"add_note", "called in", 400, "invalid request body",
       [] {
         return Json{{"text", "called in"}};
       },
       kWorked},
      {"add_punch",
       {{"time", "half past four"}},
       200,
       "",
       [] {
         return Json{{"time", "2026-05-04 16:00"}};
       },
       "late 460 DAY - LATE_IN:open,MISSED_OUT:auto_cleared,SHORT_DAY:open"},
      {"void_punch",
       {{"punch_id", 42}},
       200,
       "",
       [this] {
         return Json{{"punch_id", punch_}};
       },
       "absent 0 DAY - ABSENT:open,LATE_IN:auto_cleared,MISSED_OUT:auto_cleared"},
      {"override_shift",
       {{"shift_template_id", unknown}},
       400,
       "shift template not found",
       [this] {
         return Json{{"shift_template_id", late_}};
       },
       "open 0 LATE - LATE_IN:auto_cleared,MISSED_OUT:auto_cleared"},
      {"override_status",
       {{"absence_code_id", unknown}},
       400,
       "absence code not found",
       [this] {
         return Json{{"absence_code_id", sick_}};
       },
       "incomplete 0 DAY SICK LATE_IN:auto_cleared,MISSED_OUT:open"},
  };
  // n numbers the employees C1, C2 and so on, so no case shares a day with another.
  int n = 0;
  for (const auto& k : cases) {
    const std::string day = WorkedDay("C" + std::to_string(++n));
    ASSERT_EQ(Summary(day), kWorked) << k.type;
    // The sequence before any correction, to tell queued corrections from refused ones.
    const int64_t seq = DirtySeq(day);

    HttpResponse bad = Correct(day, k.type, k.bad);
    EXPECT_EQ(bad.status, k.badStatus) << k.type << ": " << bad.body;
    EXPECT_EQ(bad.ErrorText(), k.badError) << k.type;
    // One stored row only when the bad payload was accepted; a refused one stores nothing.
    const int stored = Count("SELECT count(*) FROM attendance_adjustments WHERE attendance_day_id = '" + day + "'");
    EXPECT_EQ(stored, k.badStatus == 200 ? 1 : 0) << k.type;
    // An accepted correction bumps dirty_seq by exactly one; a refused one leaves it.
    EXPECT_EQ(DirtySeq(day), k.badStatus == 200 ? seq + 1 : seq) << k.type;
    Rebuild();
    // Whatever was stored, the rebuild must leave the worked figures unchanged.
    EXPECT_EQ(Summary(day), kWorked) << k.type;

    HttpResponse good = Correct(day, k.type, k.good());
    ASSERT_EQ(good.status, 200) << k.type << ": " << good.body;
    EXPECT_EQ(good.JSON(), Json({{"status", "adjustment_added"}}));
    // The newest adjustment of the day; good() is called again and builds the same JSON, compared
    // as jsonb so spacing does not matter.
    auto row = MustExec(*pool_,
                        "SELECT status, adjustment_payload::jsonb = $2::jsonb, reason_code, reason_text FROM "
                        "attendance_adjustments WHERE attendance_day_id = $1 ORDER BY created_at DESC LIMIT 1",
                        day, k.good().dump())[0];
    EXPECT_STREQ(row[0].c_str(), "applied") << k.type;
    EXPECT_TRUE(row[1].as<bool>()) << k.type;
    // Only GT here, as the bad payload may already have bumped the sequence once.
    EXPECT_GT(DirtySeq(day), seq) << k.type;
    // The event's entity type names the adjustment, but it is looked up by the day's id, and its
    // new values are the payload.
    auto ev = MustExec(*pool_,
                       "SELECT entity_type, reason, new_values = $2::jsonb FROM audit_events "
                       "WHERE action = 'attendance.correct' AND entity_id = $1 ORDER BY id DESC LIMIT 1",
                       day, k.good().dump());
    ASSERT_EQ(ev.size(), 1u) << k.type;
    EXPECT_STREQ(ev[0][0].c_str(), "attendance_adjustment");
    EXPECT_STREQ(ev[0][1].c_str(), "clocked out at the desk");
    EXPECT_TRUE(ev[0][2].as<bool>()) << k.type;
    // Applies the good correction; the summary then shows what the worker derived from it.
    Rebuild();
    EXPECT_EQ(Summary(day), k.after) << k.type;
  }
}

TEST_F(CorrectionTest, RefusalsAndLockedDays) {
  // A worked day that stays untouched by every refusal below.
  const std::string day = WorkedDay("R1");
  const std::string unknown = "7d3f7d2e-0000-4000-8000-000000000000";
  struct Case {
    const char* name;
    std::string day;
    Json body;
    int status;
    std::string error;
  };
  const Json note = {{"text", "x"}};
  // The first two cases have no payload: the id and the day's existence are checked before the
  // body.
  const std::vector<Case> refusals = {
      {"bad id",
       "x1",
       {{"adjustment_type", "add_note"}, {"reason_code", "FIX"}, {"reason_text", "x"}},
       400,
       "invalid id"},
      {"no such day",
       unknown,
       {{"adjustment_type", "add_note"}, {"reason_code", "FIX"}, {"reason_text", "x"}},
       404,
       "not found"},
      {"body not JSON", day, "{", 400, "invalid request body"},
      {"payload an array",
       day,
       {{"adjustment_type", "add_note"}, {"reason_code", "FIX"}, {"reason_text", "x"}, {"payload", Json::array()}},
       400,
       "invalid request body"},
      {"no reason code",
       day,
       {{"adjustment_type", "add_note"}, {"reason_text", "x"}, {"payload", note}},
       400,
       "a reason is required for every correction"},
      {"blank reason text",
       day,
       {{"adjustment_type", "add_note"}, {"reason_code", "FIX"}, {"reason_text", " \n "}, {"payload", note}},
       400,
       "a reason is required for every correction"},
      {"unknown type",
       day,
       {{"adjustment_type", "delete \"day\""}, {"reason_code", "FIX"}, {"reason_text", "x"}, {"payload", note}},
       400,
       R"(unknown adjustment type "delete \"day\"")"},
      {"type in capitals",
       day,
       {{"adjustment_type", "ADD_NOTE"}, {"reason_code", "FIX"}, {"reason_text", "x"}, {"payload", note}},
       400,
       R"(unknown adjustment type "ADD_NOTE")"},
  };
  // Captured so the refusals can be shown to queue nothing.
  const int64_t seq = DirtySeq(day);
  for (const auto& k : refusals) {
    // A string body is sent raw with a JSON content type, so "{" reaches the route as malformed
    // JSON; every other body is serialised.
    HttpResponse r = k.body.is_string()
                         ? admin_->Post("/api/v1/attendance/days/" + k.day + "/adjustments", k.body.get<std::string>(),
                                        {{"Content-Type", "application/json"}})
                         : admin_->PostJSON("/api/v1/attendance/days/" + k.day + "/adjustments", k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), k.error) << k.name;
  }
  // A manager of another department is answered as for a missing day.
  HttpResponse outside =
      api_->Manager({deptB_}).PostJSON("/api/v1/attendance/days/" + day + "/adjustments",
                                       {{"adjustment_type", "add_note"}, {"reason_code", "FIX"}, {"reason_text", "x"}});
  EXPECT_EQ(outside.status, 404);
  // No refusal, including the out-of-scope manager, stored an adjustment or queued the day.
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_adjustments"), 0);
  EXPECT_EQ(DirtySeq(day), seq);

  // Without a payload the stored one is JSON null; the reason text is kept
  // as given.
  HttpResponse noPayload = Correct(day, "add_note", Json(Json::value_t::discarded), "  as given ");
  ASSERT_EQ(noPayload.status, 200) << noPayload.body;
  auto stored = MustExec(*pool_, "SELECT adjustment_payload::text, reason_text FROM attendance_adjustments")[0];
  EXPECT_STREQ(stored[0].c_str(), "null");
  EXPECT_STREQ(stored[1].c_str(), "  as given ");
  // A note changes nothing, so the day is rebuilt to the same figures.
  Rebuild();
  EXPECT_EQ(Summary(day), kWorked);

  // A locked day: stored "proposed" for the record, nothing queued, the
  // rebuild keeps the frozen figures. So is a day in a locked period that does
  // not carry the flag.
  const std::string locked = WorkedDay("R2");
  const std::string inPeriod = WorkedDay("R3");
  MustExec(*pool_, "UPDATE attendance_days SET locked = true WHERE id = $1", locked);
  for (const auto& d : {locked, inPeriod}) {
    if (d == inPeriod) InsertPeriod("2026-05-01", "2026-05-07", "exported");
    // Checked per day, because the correction must not queue it.
    const int64_t before = DirtySeq(d);
    // The same add_punch that changed the unlocked day above; here it is accepted with the same
    // answer.
    HttpResponse r = Correct(d, "add_punch", {{"time", "2026-05-04 16:00"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON(), Json({{"status", "adjustment_added"}}));
    EXPECT_EQ(DirtySeq(d), before);
    // Stored as "proposed" instead of "applied", with one audit event, but the day is not queued.
    EXPECT_STREQ(
        MustExec(*pool_, "SELECT status FROM attendance_adjustments WHERE attendance_day_id = $1", d)[0][0].c_str(),
        "proposed");
    EXPECT_EQ(
        Count("SELECT count(*) FROM audit_events WHERE action = 'attendance.correct' AND entity_id = '" + d + "'"), 1);
  }
  // Even a rebuild that runs for another reason leaves the figures as they
  // were.
  Request(MustExec(*pool_, "SELECT employee_id::text FROM attendance_days WHERE id = $1", locked)[0][0].c_str());
  Rebuild();
  // The locked day keeps its earlier figures, the proposed punch included in nothing.
  EXPECT_EQ(Summary(locked), kWorked);
}

TEST_F(CorrectionTest, ResolvedExceptionStaysResolvedThroughTheCorrectedRebuild) {
  const std::string day = WorkedDay("W1");
  ASSERT_EQ(Summary(day), kWorked);
  // The LATE_IN row the worker raised, resolved through the route before the correction.
  const std::string lateIn = MustExec(*pool_,
                                      "SELECT id::text FROM attendance_exceptions WHERE attendance_day_id = $1 AND "
                                      "exception_code = 'LATE_IN'",
                                      day)[0][0]
                                 .c_str();
  HttpResponse resolved =
      admin_->PostJSON("/api/v1/attendance/exceptions/" + lateIn + "/resolve", Resolution("accepted", "bus was late"));
  ASSERT_EQ(resolved.status, 200) << resolved.body;

  // The exit was forgotten: the supervisor adds it, the worker applies it.
  ASSERT_EQ(Correct(day, "add_punch", {{"time", "2026-05-04 16:00"}}).status, 200);
  Rebuild();
  // Still late, so LATE_IN is raised again and stays resolved; the missed
  // exit is cleared.
  EXPECT_EQ(Summary(day), "late 460 DAY - LATE_IN:resolved,MISSED_OUT:auto_cleared,SHORT_DAY:open");
  auto x =
      MustExec(*pool_, "SELECT resolution_type, resolution_reason FROM attendance_exceptions WHERE id = $1", lateIn)[0];
  // The resolution's type and reason survive the rebuild too.
  EXPECT_STREQ(x[0].c_str(), "accepted");
  EXPECT_STREQ(x[1].c_str(), "bus was late");

  // The day as the review shows it now.
  Json d = admin_->Get("/api/v1/attendance/days/" + day).JSON();
  EXPECT_EQ(d["day_status"], "late");
  // One session from the clock 'in' at 13:20Z to the added exit at 21:00Z.
  ASSERT_EQ(d["sessions"].size(), 1u);
  EXPECT_EQ(d["sessions"][0]["in_time"], "2026-05-04T13:20:00Z");
  EXPECT_EQ(d["sessions"][0]["out_time"], "2026-05-04T21:00:00Z");
  EXPECT_EQ(d["adjustments"][0]["adjustment_type"], "add_punch");
  // The correction came after the resolution, so it is the newest event in the detail's history.
  EXPECT_EQ(d["audit_events"][0]["action"], "attendance.correct");
  // The queue shows what is left to do.
  EXPECT_EQ(IDs(admin_->Get("/api/v1/attendance/exceptions").JSON()).size(), 1u);
  EXPECT_EQ(admin_->Get("/api/v1/attendance/exceptions").JSON()[0]["exception_code"], "SHORT_DAY");
}

// A resolution and a rebuild of the same day at once: whichever goes first,
// neither waits on the other in a cycle, and the exception stays resolved.
TEST_F(CorrectionTest, ResolutionAndRebuildOfOneDayAtOnce) {
  const std::string day = WorkedDay("P1");
  // The employee id and the LATE_IN exception of the worked day.
  auto ref = MustExec(*pool_,
                      "SELECT employee_id::text, id::text FROM attendance_exceptions "
                      "WHERE attendance_day_id = $1 AND exception_code = 'LATE_IN'",
                      day)[0];
  const std::string emp = ref[0].c_str(), lateIn = ref[1].c_str();
  // Makes the day pending again; seq is the sequence the rebuild below is asked to process.
  Request(emp);
  const int64_t seq = DirtySeq(day);

  // Holds the day row so the resolution and the rebuild both queue behind it.
  auto hold = pool_->Begin();
  ASSERT_TRUE(hold);
  ASSERT_TRUE(hold->Exec("SELECT 1 FROM attendance_days WHERE id = $1 FOR UPDATE", day));
  HttpResponse resolved;
  Status rebuilt;
  std::thread resolver([&] {
    resolved = admin_->PostJSON("/api/v1/attendance/exceptions/" + lateIn + "/resolve", Resolution("accepted", "seen"));
  });
  // Calls RebuildDay directly with the same fixed clock, instead of processing the whole queue.
  std::thread worker([&] {
    Worker w(pool_, Engine(), zone_, [] { return testing::At("2026-05-05T03:00:00Z"); });
    rebuilt = w.RebuildDay(emp, testing::Day("2026-05-04"), seq);
  });
  // The same wait as in the race above: up to 500 polls until both are blocked on a lock.
  for (int i = 0;
       i < 500 &&
       Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") <
           2;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(
      Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"),
      2);
  // Releasing the row lets both run, in whatever order the database grants them.
  hold->Rollback();
  resolver.join();
  worker.join();
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  // The rebuild returns a status; its error text is printed if it failed.
  EXPECT_TRUE(rebuilt) << rebuilt.error().text();
  // Nothing about the day changed, so the rebuild gives the same figures and LATE_IN keeps the
  // resolution.
  EXPECT_EQ(Summary(day), "incomplete 0 DAY - LATE_IN:resolved,MISSED_OUT:open");
  // The rebuild recorded seq as processed, so no request is left pending.
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq"), 0);
}

}  // namespace
}  // namespace kestrelon::attendance
