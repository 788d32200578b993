// The overtime routes over real HTTP with the whole API assembled, against
// PostgreSQL: rule writes and their checks, the flag queue and decisions, and
// pre-approvals with their scope, period and queue rules.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::overtime {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::MustExec;

// Builds a valid global daily rule body that tests copy and then edit one field at a time. The
// daily threshold of 480 sits within the ranges the route accepts, and valid_from is a full UTC
// timestamp because a date-only value is refused as an invalid body.
Json Rule(const std::string& name, const std::string& type = "daily") {
  return {{"name", name},
          {"scope_type", "global"},
          {"rule_type", type},
          {"daily_threshold_mins", 480},
          {"weekly_threshold_mins", 2400},
          {"min_block_mins", 15},
          {"export_category_code", "OT15"},
          {"requires_approval", true},
          {"valid_from", "2026-05-01T00:00:00Z"}};
}

// Collects one member from each element of a JSON list so that order and content can be compared
// as a whole. An element without the member yields "-". A body that is not an array, such as the
// "null" sent for an empty list, yields an empty vector, so an expected {} matches it.
std::vector<std::string> Field(const Json& list, const std::string& key) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& item : list) out.push_back(item.value(key, std::string("-")));
  }
  return out;
}

// Site zone America/Jamaica (UTC-5 all year).
class OvertimeRoutesTest : public ::testing::Test {
 protected:
  // The database is created once for the whole suite and its URL is kept in a static, so every
  // test shares one schema and SetUp only has to empty it.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("overtime_routes")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    MustExec(*pool_, "DROP TRIGGER IF EXISTS refuse_audit ON audit_events");  // left by a failed test
    // CASCADE lets tables linked by foreign keys be emptied in one statement. This gives each test
    // only the rows it inserts, the users the helpers create and the two seeded departments.
    MustExec(*pool_,
             "TRUNCATE audit_events, overtime_flags, overtime_pre_approvals, overtime_rules, attendance_days, "
             "attendance_recalc_requests, periods, employees, departments, sessions, user_departments, "
             "user_permissions, users CASCADE");
    // The zone is loaded before the server is built, because the server takes it and uses it for
    // dates such as a rule's default valid_from.
    zone_ = *Zone::Load("America/Jamaica");
    api_ = std::make_unique<testing::ApiServer>(pool_, testing::ApiTestConfig(), zone_);
    // Two departments with one employee each give the scope tests an in-scope and an out-of-scope
    // employee: e1_ belongs to OPS and e2_ to SALES.
    ops_ = testing::InsertDepartment(*pool_, "OPS");
    sales_ = testing::InsertDepartment(*pool_, "SALES");
    e1_ = testing::InsertEmployee(*pool_, ops_, "E1");
    e2_ = testing::InsertEmployee(*pool_, sales_, "E2");
  }
  // Only the server is stopped here; the pool is a member and is released when the fixture object
  // goes away.
  void TearDown() override { api_.reset(); }

  // Writes a flag row directly, skipping the overtime engine, with approved_minutes fixed at 0. It
  // returns the new id as text. Leaving rule unset stores NULL, which the flag list reports under
  // the default rule name.
  std::string InsertFlag(const std::string& emp, const std::string& date, const std::string& category, int flagged,
                         const std::string& status = "flagged", std::optional<std::string> rule = std::nullopt) {
    return MustExec(*pool_,
                    "INSERT INTO overtime_flags (employee_id, work_date, category_code, rule_id, flagged_minutes, "
                    "approved_minutes, status) VALUES ($1, $2, $3, $4, $5, 0, $6) RETURNING id::text",
                    emp, date, category, rule, flagged, status)[0][0]
        .c_str();
  }
  // Every period is named 'P'; the tests care only about its dates and status, such as 'locked',
  // 'exported' or 'approved'.
  void InsertPeriod(const std::string& start, const std::string& end, const std::string& status) {
    MustExec(*pool_, "INSERT INTO periods (name, start_date, end_date, status) VALUES ('P', $1, $2, $3)", start, end,
             status);
  }
  // Gives an employee an already-built attendance day with 540 worked minutes. The locked flag
  // decides whether pre-approval writes may queue a recalculation for that day.
  void InsertDay(const std::string& emp, const std::string& date, bool locked = false) {
    MustExec(*pool_,
             "INSERT INTO attendance_days (employee_id, work_date, day_status, worked_minutes, locked) "
             "VALUES ($1, $2, 'present', 540, $3)",
             emp, date, locked);
  }
  // status|approved|reason|decided_by set
  std::string FlagState(const std::string& id) {
    // A missing reason shows as <null>, so an empty text and an absent reason stay
    // distinguishable. decided_by is reduced to true or false because its value depends on which
    // user the fixture created.
    auto r = MustExec(*pool_,
                      "SELECT status || '|' || approved_minutes || '|' || COALESCE(decision_reason, '<null>') || '|' "
                      "|| (decided_by IS NOT NULL) FROM overtime_flags WHERE id = $1",
                      id);
    // A missing row yields "gone" rather than failing on an empty result.
    return r.empty() ? "gone" : r[0][0].c_str();
  }
  // action|entity_type|entity_id|reason|previous|new, oldest first.
  std::vector<std::string> Audit(const std::string& like) {
    std::vector<std::string> out;
    // Rows are ordered by id so that several events for one entity compare in the order they were
    // written. NULL reason and values become empty text, so "id||..." marks an event without a
    // reason.
    for (const auto& row : MustExec(*pool_,
                                    "SELECT action || '|' || entity_type || '|' || entity_id || '|' || "
                                    "COALESCE(reason, '') || '|' || COALESCE(previous_values::text, '') || '|' || "
                                    "COALESCE(new_values::text, '') FROM audit_events WHERE action LIKE $1 ORDER BY id",
                                    like)) {
      out.push_back(row[0].c_str());
    }
    return out;
  }
  // Reads the first column of the first row as an int; it expects a query such as count(*) that
  // always returns one row.
  int Count(const std::string& sql) { return MustExec(*pool_, sql)[0][0].as<int>(); }
  std::string UserID(const std::string& name) {
    return MustExec(*pool_, "SELECT id::text FROM users WHERE username = $1", name)[0][0].c_str();
  }

  // A raw pointer is used so that the static needs no constructor at load time and is filled in
  // SetUpTestSuite.
  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  // Starts as UTC and is replaced in SetUp by the site zone.
  Zone zone_ = Zone::UTC();
  std::unique_ptr<testing::ApiServer> api_;
  std::string ops_, sales_, e1_, e2_;
};
std::string* OvertimeRoutesTest::url_ = nullptr;

// Sends a body full of values the route must clean or ignore. Name and category are trimmed, the
// category is upper-cased, and the scope value is dropped for a global rule. The client-sent id
// and is_active are overridden.
TEST_F(OvertimeRoutesTest, RuleIsCreatedNormalisedAndAudited) {
  HttpClient admin = api_->Admin();
  Json in = Rule("  Weekend premium ", "premium_day");
  in["daily_threshold_mins"] = 0;
  in["weekly_threshold_mins"] = 0;
  in["min_block_mins"] = 0;
  in["scope_value"] = "ignored for global";
  in["export_category_code"] = "  prem ";
  in["id"] = "7f1c2a55-0000-4000-8000-000000000000";  // ignored
  in["is_active"] = false;                            // ignored
  in.erase("valid_from");
  // The site-zone date is read on both sides of the request, so the check passes even if local
  // midnight falls while the request is in flight.
  const Date before = zone_.DateOf(SystemNow());
  HttpResponse r = admin.PostJSON("/api/v1/overtime/rules", in);
  const Date after = zone_.DateOf(SystemNow());
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = r.JSON();
  EXPECT_NE(got["id"], "7f1c2a55-0000-4000-8000-000000000000");
  EXPECT_EQ(got["name"], "Weekend premium");
  EXPECT_FALSE(got.contains("scope_value")) << "a global rule keeps no scope value";
  EXPECT_EQ(got["export_category_code"], "PREM");
  EXPECT_EQ(got["is_active"], true);
  // Without valid_from the rule applies from today in the site zone.
  const std::string validFrom = got["valid_from"];
  EXPECT_TRUE(validFrom == FormatDate(before) + "T00:00:00Z" || validFrom == FormatDate(after) + "T00:00:00Z")
      << validFrom;
  auto events = Audit("overtime_rule.%");
  ASSERT_EQ(events.size(), 1u);
  // Because the create event has no reason, the text up to the first "||" is
  // action|entity_type|entity_id, for example "overtime_rule.create|overtime_rule|<new id>".
  EXPECT_EQ(events[0].substr(0, events[0].find("||")),
            "overtime_rule.create|overtime_rule|" + got["id"].get<std::string>());
  EXPECT_NE(events[0].find("\"is_active\": true"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("\"created_at\""), std::string::npos) << events[0];
}

// Runs refused writes against a single stored rule. Each case checks the HTTP status and the exact
// error text, and afterwards the test checks that no refused case changed data or wrote an audit
// event.
TEST_F(OvertimeRoutesTest, RuleWritesRefuseBadInputWithTheirTexts) {
  HttpClient admin = api_->Admin();
  HttpClient manager = api_->Manager({ops_});
  const std::string id = admin.PostJSON("/api/v1/overtime/rules", Rule("Daily")).JSON()["id"];
  const std::string unknown = "0b7e5b9a-1d1e-4c1f-9d55-3f0e6f5b0a11";
  // A rule of type "both" needs a weekly threshold, so a weekly threshold of 0 is refused. The
  // allowed range ends at 10080, which is the number of minutes in a 7-day week.
  Json both = Rule("Both", "both");
  both["weekly_threshold_mins"] = 0;
  // A blank scope value counts as missing for a non-global scope. The expected text shows how the
  // scope type is inserted into the message.
  Json blankType = Rule("Blank type");
  blankType["scope_type"] = "employment_type";
  blankType["scope_value"] = "  ";
  // Sending the number as a JSON string fails body decoding. Such a case gets the generic "invalid
  // request body" text, not a field message.
  Json badType = Rule("Bad");
  badType["min_block_mins"] = "15";
  Json dateOnly = Rule("Date only");
  dateOnly["valid_from"] = "2026-05-01";
  struct Case {
    std::string name;
    HttpClient* client;
    std::string method, path;
    Json body;
    int status;
    std::string error;
  };
  // Manager clients lack write rights on rules and get 403 even for their own department. Ids that
  // do not parse give 400 "invalid id", and well-formed unknown ids give 404. For the active
  // route, a missing, null or non-boolean is_active all give the same message.
  Case cases[] = {
      {"manager creates", &manager, "POST", "/api/v1/overtime/rules", Rule("M"), 403, "forbidden"},
      {"manager updates", &manager, "PUT", "/api/v1/overtime/rules/" + id, Rule("M"), 403, "forbidden"},
      {"manager deactivates",
       &manager,
       "PUT",
       "/api/v1/overtime/rules/" + id + "/active",
       {{"is_active", false}},
       403,
       "forbidden"},
      {"weekly threshold of both", &admin, "POST", "/api/v1/overtime/rules", both, 400,
       "Weekly threshold must be between 1 and 10080 minutes"},
      {"blank employment type", &admin, "POST", "/api/v1/overtime/rules", blankType, 400,
       "A scope value is required for a employment type rule"},
      {"wrong member type", &admin, "POST", "/api/v1/overtime/rules", badType, 400, "invalid request body"},
      {"date without time", &admin, "POST", "/api/v1/overtime/rules", dateOnly, 400, "invalid request body"},
      {"update bad id", &admin, "PUT", "/api/v1/overtime/rules/nope", Rule("X"), 400, "invalid id"},
      {"update unknown", &admin, "PUT", "/api/v1/overtime/rules/" + unknown, Rule("X"), 404, "overtime rule not found"},
      {"update invalid", &admin, "PUT", "/api/v1/overtime/rules/" + id, both, 400,
       "Weekly threshold must be between 1 and 10080 minutes"},
      {"active bad id", &admin, "PUT", "/api/v1/overtime/rules/nope/active", {{"is_active", false}}, 400, "invalid id"},
      {"active missing", &admin, "PUT", "/api/v1/overtime/rules/" + id + "/active", Json::object(), 400,
       "is_active is required"},
      {"active null",
       &admin,
       "PUT",
       "/api/v1/overtime/rules/" + id + "/active",
       {{"is_active", nullptr}},
       400,
       "is_active is required"},
      {"active text",
       &admin,
       "PUT",
       "/api/v1/overtime/rules/" + id + "/active",
       {{"is_active", "no"}},
       400,
       "is_active is required"},
      {"active unknown",
       &admin,
       "PUT",
       "/api/v1/overtime/rules/" + unknown + "/active",
       {{"is_active", false}},
       404,
       "overtime rule not found"},
  };
  for (auto& c : cases) {
    // Only POST and PUT occur in the table, so any other method value is sent as PUT.
    HttpResponse r = c.method == "POST" ? c.client->PostJSON(c.path, c.body) : c.client->PutJSON(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.name;
  }
  // One rule still exists, still active and still named 'Daily'. This shows that the refused
  // update and deactivate cases changed nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM overtime_rules"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM overtime_rules WHERE is_active AND name = 'Daily'"), 1);
  EXPECT_EQ(Audit("overtime_rule.%").size(), 1u) << "refused writes leave no audit event";
}

// Covers a full update, which replaces scope and thresholds but keeps stored fields the body
// omits, and the separate active route, which is the only way to change is_active.
TEST_F(OvertimeRoutesTest, RuleUpdateAndActivation) {
  HttpClient admin = api_->Admin();
  const std::string id = admin.PostJSON("/api/v1/overtime/rules", Rule("Daily")).JSON()["id"];
  Json change = Rule("Daily (ops)");
  change["scope_type"] = "department";
  change["scope_value"] = "OPS";
  change["daily_threshold_mins"] = 450;
  change["is_active"] = false;  // ignored: the active route sets it
  change.erase("valid_from");   // keeps the stored date
  HttpResponse r = admin.PutJSON("/api/v1/overtime/rules/" + id, change);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["scope_value"], "OPS");
  EXPECT_EQ(r.JSON()["daily_threshold_mins"], 450);
  // Without valid_from in the PUT body, the date from the create, "2026-05-01T00:00:00Z", is kept.
  EXPECT_EQ(r.JSON()["valid_from"], "2026-05-01T00:00:00Z");
  EXPECT_EQ(r.JSON()["is_active"], true);
  auto updates = Audit("overtime_rule.update");
  ASSERT_EQ(updates.size(), 1u);
  // The update event holds both snapshots: previous_values with the old 480 and new_values with
  // 450.
  EXPECT_NE(updates[0].find("\"daily_threshold_mins\": 480"), std::string::npos) << "previous values";
  EXPECT_NE(updates[0].find("\"daily_threshold_mins\": 450"), std::string::npos) << "new values";

  r = admin.PutJSON("/api/v1/overtime/rules/" + id + "/active", {{"is_active", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The active route answers with only the new flag, not the whole rule.
  EXPECT_EQ(r.body, R"({"is_active":false})");
  // Deactivating again is recorded as a deactivation too.
  ASSERT_EQ(admin.PutJSON("/api/v1/overtime/rules/" + id + "/active", {{"is_active", false}}).status, 200);
  ASSERT_EQ(admin.PutJSON("/api/v1/overtime/rules/" + id + "/active", {{"is_active", true}}).status, 200);
  // The action follows the requested value, not whether it changed. The second call is a
  // deactivation whose previous and new values are both false. The LIKE pattern matches both
  // activate and deactivate.
  EXPECT_EQ(Audit("overtime_rule.%activate"),
            (std::vector<std::string>{
                "overtime_rule.deactivate|overtime_rule|" + id + "||{\"is_active\": true}|{\"is_active\": false}",
                "overtime_rule.deactivate|overtime_rule|" + id + "||{\"is_active\": false}|{\"is_active\": false}",
                "overtime_rule.activate|overtime_rule|" + id + "||{\"is_active\": false}|{\"is_active\": true}"}));
}

// With no rules, the list body is the literal "null", not "[]".
TEST_F(OvertimeRoutesTest, RuleListActiveFirstThenByName) {
  HttpClient admin = api_->Admin();
  EXPECT_EQ(admin.Get("/api/v1/overtime/rules").body, "null");
  for (const char* name : {"Charlie", "Alpha", "Bravo"}) {
    ASSERT_EQ(admin.PostJSON("/api/v1/overtime/rules", Rule(name)).status, 200);
  }
  // Alpha sorts first by name. Deactivating it shows that active rules come before inactive ones,
  // whatever the name order.
  const std::string alpha = MustExec(*pool_, "SELECT id::text FROM overtime_rules WHERE name = 'Alpha'")[0][0].c_str();
  ASSERT_EQ(admin.PutJSON("/api/v1/overtime/rules/" + alpha + "/active", {{"is_active", false}}).status, 200);
  HttpClient manager = api_->Manager({});  // overtime.read is enough
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Only include_inactive=1 adds inactive rules; "true" gives the same result as no parameter.
  // Alpha comes last as the one inactive rule, and the active ones follow name order.
  const Case cases[] = {
      {"", {"Bravo", "Charlie"}},
      {"?include_inactive=true", {"Bravo", "Charlie"}},
      {"?include_inactive=1", {"Bravo", "Charlie", "Alpha"}},
  };
  for (const auto& c : cases) {
    HttpResponse r = manager.Get("/api/v1/overtime/rules" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r.JSON(), "name"), c.names) << c.query;
  }
}

// Inserts four flags across two departments, dates and statuses. The test checks the admin's full
// list and then what managers see, filtered by their departments and by status.
TEST_F(OvertimeRoutesTest, FlagQueueByScopeAndStatus) {
  // Only f1 refers to this rule. The others have no rule_id and are listed under the default rule
  // name.
  const std::string rule = MustExec(*pool_,
                                    "INSERT INTO overtime_rules (name, scope_type, rule_type, daily_threshold_mins, "
                                    "export_category_code, requires_approval, valid_from) VALUES ('Ops daily', "
                                    "'global', 'daily', 480, 'OT', true, '2026-01-01') RETURNING id::text")[0][0]
                               .c_str();
  // Code "A0" sorts before "E1", so f3 comes before f1 on their shared date 2026-05-04.
  const std::string e3 = testing::InsertEmployee(*pool_, ops_, "A0");
  const std::string f1 = InsertFlag(e1_, "2026-05-04", "DAILY", 60, "flagged", rule);
  const std::string f2 = InsertFlag(e2_, "2026-05-05", "WEEKLY", 30, "approved");
  const std::string f3 = InsertFlag(e3, "2026-05-04", "DAILY", 45, "flagged");
  const std::string f4 = InsertFlag(e1_, "2026-05-03", "DAY_OFF", 300, "auto_approved");

  HttpClient admin = api_->Admin();
  HttpResponse r = admin.Get("/api/v1/overtime/flags");
  ASSERT_EQ(r.status, 200) << r.body;
  Json all = r.JSON();
  // Newest work date first, then employee code.
  EXPECT_EQ(Field(all, "id"), (std::vector<std::string>{f2, f3, f1, f4}));
  // Flags with a NULL rule_id are given the name "Default OT Rule" in the list rather than an
  // empty value.
  EXPECT_EQ(Field(all, "rule_name"),
            (std::vector<std::string>{"Default OT Rule", "Default OT Rule", "Ops daily", "Default OT Rule"}));
  EXPECT_EQ(all[2]["employee_name"], "Test E1");
  EXPECT_EQ(all[2]["employee_code"], "E1");
  EXPECT_EQ(all[2]["rule_id"], rule);
  // Members that are NULL, such as rule_id and decided_by on an undecided flag without a rule, are
  // left out of the JSON entirely.
  EXPECT_FALSE(all[0].contains("rule_id"));
  EXPECT_FALSE(all[0].contains("decided_by"));

  struct Case {
    std::string name;
    std::vector<std::string> depts;
    std::string query;
    std::vector<std::string> ids;
  };
  // A manager sees only flags of employees in their departments. The status filter is an exact
  // match, so "Flagged" finds nothing. A manager with no departments gets an empty list.
  const Case cases[] = {
      {"ops manager", {ops_}, "", {f3, f1, f4}},
      {"sales manager", {sales_}, "", {f2}},
      {"exact status", {ops_}, "?status=flagged", {f3, f1}},
      {"status letter case", {ops_}, "?status=Flagged", {}},
      {"no departments", {}, "", {}},
  };
  for (const auto& c : cases) {
    HttpClient m = api_->Manager(c.depts);
    HttpResponse lr = m.Get("/api/v1/overtime/flags" + c.query);
    ASSERT_EQ(lr.status, 200) << c.name << ": " << lr.body;
    EXPECT_EQ(Field(lr.JSON(), "id"), c.ids) << c.name;
    if (c.ids.empty()) {
      // Empty results come back as the literal "null", which Field turns into an empty vector.
      EXPECT_EQ(lr.body, "null") << c.name;
    }
  }
}

// The cases share one flag and run in order, so each success changes the state the next case
// starts from. The four refusals leave the flag untouched and write no audit event.
TEST_F(OvertimeRoutesTest, DecisionRules) {
  HttpClient admin = api_->Admin();
  const std::string flag = InsertFlag(e1_, "2026-05-04", "DAILY", 60);
  const std::string path = "/api/v1/overtime/flags/" + flag + "/decision";
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string answer;  // error text, or the flag's state after a success
  };
  // The decision value is case-sensitive. Approved minutes must lie in 0..flagged, so with 60
  // flagged both 90 and -1 are refused. A blank reason counts as missing for a rejection. A reason
  // is stored untrimmed, and a missing one stays NULL. A rejection sets approved minutes to 0
  // whatever was sent, and a decided flag can be decided again.
  const Case cases[] = {
      {"unknown decision",
       {{"decision", "Approved"}, {"approved_minutes", 60}},
       400,
       "decision must be approved or rejected"},
      {"more than found",
       {{"decision", "approved"}, {"approved_minutes", 90}},
       400,
       "approved minutes must be between 0 and the 60 flagged"},
      {"negative",
       {{"decision", "approved"}, {"approved_minutes", -1}},
       400,
       "approved minutes must be between 0 and the 60 flagged"},
      {"reject without reason",
       {{"decision", "rejected"}, {"reason", "  "}},
       400,
       "a reason is required to reject overtime"},
      {"wrong member type", {{"decision", "approved"}, {"approved_minutes", "60"}}, 400, "invalid request body"},
      {"approve part",
       {{"decision", "approved"}, {"approved_minutes", 45}, {"reason", " agreed "}},
       200,
       "approved|45|" + std::string(" agreed ") + "|true"},
      {"approve nothing", {{"decision", "approved"}, {"approved_minutes", 0}}, 200, "approved|0|<null>|true"},
      {"reject ignores minutes",
       {{"decision", "rejected"}, {"approved_minutes", 30}, {"reason", "not asked"}},
       200,
       "rejected|0|not asked|true"},
      {"decide again",
       {{"decision", "approved"}, {"approved_minutes", 60}, {"reason", "on review"}},
       200,
       "approved|60|on review|true"},
  };
  for (const auto& c : cases) {
    HttpResponse r = admin.PostJSON(path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"status":"decided"})") << c.name;
      EXPECT_EQ(FlagState(flag), c.answer) << c.name;
    } else {
      EXPECT_EQ(r.ErrorText(), c.answer) << c.name;
    }
  }
  // Four events, one for each successful decision. Index 2 is the rejection, the third success.
  auto events = Audit("overtime.review");
  ASSERT_EQ(events.size(), 4u);
  // A review event has no previous values, and its new values hold only status and
  // approved_minutes. The rejection reason is the event's reason.
  EXPECT_EQ(events[2], "overtime.review|overtime_flag|" + flag +
                           "|not asked||{\"status\": \"rejected\", \"approved_minutes\": 0}");
  // decided_by is set to the id of the user who sent the request.
  EXPECT_EQ(MustExec(*pool_, "SELECT decided_by::text FROM overtime_flags WHERE id = $1", flag)[0][0].c_str(),
            UserID("admin"));
}

// A decision is refused when the flag's work date falls in a period whose status is exported or
// locked. Dates in an approved period, or in no period at all, can still be decided.
TEST_F(OvertimeRoutesTest, DecisionInsideLockedOrExportedPeriodIsRefused) {
  InsertPeriod("2026-04-01", "2026-04-30", "exported");
  InsertPeriod("2026-05-01", "2026-05-31", "locked");
  InsertPeriod("2026-06-01", "2026-06-30", "approved");
  HttpClient admin = api_->Admin();
  struct Case {
    std::string date;
    int status;
    std::string error;
  };
  // The first and last day of a blocked period are both refused, so the period's bounds are
  // inclusive. 2026-07-01 lies outside every period and is decided normally.
  const Case cases[] = {
      {"2026-04-30", 400, "the period for 2026-04-30 is locked; reopen it to change overtime"},
      {"2026-05-01", 400, "the period for 2026-05-01 is locked; reopen it to change overtime"},
      {"2026-06-15", 200, ""},
      {"2026-07-01", 200, ""},
  };
  for (const auto& c : cases) {
    const std::string flag = InsertFlag(e1_, c.date, "DAILY", 60);
    HttpResponse r = admin.PostJSON("/api/v1/overtime/flags/" + flag + "/decision",
                                    {{"decision", "approved"}, {"approved_minutes", 60}});
    EXPECT_EQ(r.status, c.status) << c.date << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.date;
    // A refused decision leaves the flag exactly as inserted: still flagged, with 0 minutes, no
    // reason and no decider.
    EXPECT_EQ(FlagState(flag), c.status == 200 ? "approved|60|<null>|true" : "flagged|0|<null>|false") << c.date;
  }
}

// The lock of a period updates its row; a decision holds the covering period
// row in share mode, so it either waits for the lock and then refuses, or
// commits before the lock proceeds.
TEST_F(OvertimeRoutesTest, DecisionWaitsForAPeriodBeingLocked) {
  // The period starts as approved, so a decision would succeed if it did not have to wait for the
  // concurrent lock.
  InsertPeriod("2026-05-01", "2026-05-31", "approved");
  const std::string flag = InsertFlag(e1_, "2026-05-04", "DAILY", 60);
  HttpClient admin = api_->Admin();
  // The open transaction holds a row lock on the period while it changes the status to locked. Any
  // share lock on that row must wait until the transaction commits.
  auto locking = pool_->Begin();
  ASSERT_TRUE(locking);
  ASSERT_TRUE(locking->Exec("UPDATE periods SET status = 'locked', locked_at = now() WHERE start_date = '2026-05-01'"));
  HttpResponse r;
  // The request runs on its own thread because it blocks on the period row until the main thread
  // commits.
  std::thread decide([&] {
    r = admin.PostJSON("/api/v1/overtime/flags/" + flag + "/decision",
                       {{"decision", "approved"}, {"approved_minutes", 60}});
  });
  // Polls for up to about 10 seconds (1000 × 10 ms) until some backend of this database is waiting
  // on a lock. This makes it likely that the decision is already blocked before the commit. Once
  // the bound runs out, the test goes on anyway.
  for (int i = 0; i < 1000 && Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                    "AND wait_event_type = 'Lock'") < 1;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the commit, the waiting decision reads the period as locked and refuses, instead of
  // approving on the status it would otherwise have seen.
  ASSERT_TRUE(locking->Commit());
  decide.join();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.ErrorText(), "the period for 2026-05-04 is locked; reopen it to change overtime");
  EXPECT_EQ(FlagState(flag), "flagged|0|<null>|false");
}

// Walks the guards of the decision route in turn: id format, body decoding, department scope and
// flag existence, and the write permission. Only the final in-scope case changes the flag.
TEST_F(OvertimeRoutesTest, DecisionGuards) {
  const std::string flag = InsertFlag(e1_, "2026-05-04", "DAILY", 60);
  const Json approve = {{"decision", "approved"}, {"approved_minutes", 30}};
  HttpClient sales = api_->Manager({sales_});
  HttpClient ops = api_->Manager({ops_});
  // This manager is in the flag's department, but an explicit deny row removes overtime.write.
  // Reading scope and writing rights are therefore tested apart.
  api_->AddUser("nowrite", "manager", {ops_});
  MustExec(*pool_, "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'overtime.write', false)",
           UserID("nowrite"));
  HttpClient noWrite = api_->SignIn("nowrite");
  struct Case {
    std::string name;
    HttpClient* client;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::string base = "/api/v1/overtime/flags/";
  // A malformed body from an out-of-scope manager gets 400 rather than 404, so the body is decoded
  // before scope is checked. A flag outside the caller's scope gets the same 404 as one that does
  // not exist.
  Case cases[] = {
      {"bad id", &ops, base + "x/decision", approve.dump(), 400, "invalid id"},
      {"bad body before scope", &sales, base + flag + "/decision", "{", 400, "invalid request body"},
      {"out of scope", &sales, base + flag + "/decision", approve.dump(), 404, "not found"},
      {"unknown flag", &ops, base + "0b7e5b9a-1d1e-4c1f-9d55-3f0e6f5b0a11/decision", approve.dump(), 404, "not found"},
      {"write denied", &noWrite, base + flag + "/decision", approve.dump(), 403, "forbidden"},
      {"in scope", &ops, base + flag + "/decision", approve.dump(), 200, ""},
  };
  for (auto& c : cases) {
    // The raw Post lets a case send text that is not JSON, such as "{", with the JSON content type
    // set by hand.
    HttpResponse r = c.client->Post(c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.name;
  }
  // Only the final in-scope case took effect: 30 of the 60 minutes approved, with no reason.
  EXPECT_EQ(FlagState(flag), "approved|30|<null>|true");
}

// A run of invalid bodies is refused first, with nothing stored. Then a valid pre-approval is
// created and replaced by a second one with the same employee, date and category.
TEST_F(OvertimeRoutesTest, PreApprovalCreateValidatesAndReplaces) {
  HttpClient admin = api_->Admin();
  auto body = [&](const std::string& category, int minutes, const std::string& date = "2026-05-04") {
    return Json{{"employee_id", e1_},
                {"work_date", date},
                {"category_code", category},
                {"pre_approved_minutes", minutes},
                {"notes", "stocktake"}};
  };
  Json noEmployee = body("DAILY", 60);
  noEmployee.erase("employee_id");
  Json nilEmployee = body("DAILY", 60);
  // The all-zero UUID is treated the same as a missing employee_id, not as an unknown employee.
  nilEmployee["employee_id"] = "00000000-0000-0000-0000-000000000000";
  Json unknownEmployee = body("DAILY", 60);
  unknownEmployee["employee_id"] = "0b7e5b9a-1d1e-4c1f-9d55-3f0e6f5b0a11";
  Json emptyEmployee = body("DAILY", 60);
  // An empty string cannot be decoded as a UUID, so this fails as a bad body rather than as a
  // missing employee.
  emptyEmployee["employee_id"] = "";
  Json noDate = body("DAILY", 60);
  noDate.erase("work_date");
  // The exported April period makes a pre-approval on 2026-04-30 refused, with the shorter text
  // "period is locked".
  InsertPeriod("2026-04-01", "2026-04-30", "exported");
  struct Case {
    std::string name;
    Json body;
    std::string error;
  };
  // All refusals return 400. An employee outside the caller's scope, here one who does not exist,
  // gets "employee not found in your scope". The category must be a known code after trimming, and
  // minutes must lie in 1..1440.
  const Case refused[] = {
      {"no employee", noEmployee, "employee_id is required"},
      {"nil employee", nilEmployee, "employee_id is required"},
      {"employee not a UUID", emptyEmployee, "invalid request body"},
      {"zero minutes", body("DAILY", 0), "pre_approved_minutes must be greater than 0"},
      {"unknown category", body("OVERTIME", 60), "invalid overtime category"},
      {"blank category", body("  ", 60), "invalid overtime category"},
      {"1441 minutes", body("DAILY", 1441), "pre-approved minutes cannot exceed 1440"},
      {"bad date", body("DAILY", 60, "2026-5-4"), "invalid work_date (use YYYY-MM-DD)"},
      {"timestamp date", body("DAILY", 60, "2026-05-04T00:00:00Z"), "invalid work_date (use YYYY-MM-DD)"},
      {"no date", noDate, "invalid work_date (use YYYY-MM-DD)"},
      {"unknown employee", unknownEmployee, "employee not found in your scope"},
      {"exported period", body("DAILY", 60, "2026-04-30"), "period is locked"},
  };
  for (const auto& c : refused) {
    HttpResponse r = admin.PostJSON("/api/v1/overtime/pre-approvals", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM overtime_pre_approvals"), 0);

  // "any" is stored as ANY; an empty category means ANY; 1440 is the most.
  HttpResponse r = admin.PostJSON("/api/v1/overtime/pre-approvals", body(" any ", 30));
  ASSERT_EQ(r.status, 200) << r.body;
  Json first = r.JSON();
  EXPECT_EQ(first["category_code"], "ANY");
  // work_date goes in as a plain date and comes back as a midnight UTC timestamp.
  EXPECT_EQ(first["work_date"], "2026-05-04T00:00:00Z");
  EXPECT_EQ(first["created_by"], UserID("admin"));
  // The create response leaves out the employee name and code; they only appear in the list.
  EXPECT_FALSE(first.contains("employee_name")) << "names are left empty";
  // The same employee, date and category replace the first.
  r = admin.PostJSON("/api/v1/overtime/pre-approvals", body("", 1440));
  ASSERT_EQ(r.status, 200) << r.body;
  // The replacement keeps the row's id, and the table still holds one row.
  EXPECT_EQ(r.JSON()["id"], first["id"]);
  EXPECT_EQ(r.JSON()["pre_approved_minutes"], 1440);
  EXPECT_EQ(Count("SELECT count(*) FROM overtime_pre_approvals"), 1);
  auto events = Audit("overtime.pre_approval.%");
  ASSERT_EQ(events.size(), 2u);
  // A replacement is audited as another create. Its reason is the notes text, and it has no
  // previous values: "stocktake||" is followed directly by the new values.
  EXPECT_EQ(events[1].substr(0, events[1].find("||")),
            "overtime.pre_approval.create|overtime_pre_approval|" + first["id"].get<std::string>() + "|stocktake");
  EXPECT_NE(events[1].find("\"pre_approved_minutes\": 1440"), std::string::npos) << events[1];
}

// Creates pre-approvals as an in-scope and an out-of-scope manager, lists them with date filters
// and scope, then deletes them to check scope, repeated and malformed ids, and the locked-period
// block.
TEST_F(OvertimeRoutesTest, PreApprovalScopeListAndDelete) {
  HttpClient admin = api_->Admin();
  HttpClient ops = api_->Manager({ops_});
  HttpClient sales = api_->Manager({sales_});
  auto body = [](const std::string& emp, const std::string& date) {
    return Json{{"employee_id", emp}, {"work_date", date}, {"category_code", "DAILY"}, {"pre_approved_minutes", 60}};
  };
  // A manager may pre-approve only inside the department scope.
  HttpResponse r = sales.PostJSON("/api/v1/overtime/pre-approvals", body(e1_, "2026-05-04"));
  // Creating for an employee outside the manager's departments answers 404 "not found". Deleting
  // out of scope, further below, answers 400 with a different text.
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.ErrorText(), "not found");
  r = ops.PostJSON("/api/v1/overtime/pre-approvals", body(e1_, "2026-05-04"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string mine = r.JSON()["id"];
  const std::string other = admin.PostJSON("/api/v1/overtime/pre-approvals", body(e2_, "2026-05-06")).JSON()["id"];
  const std::string older = admin.PostJSON("/api/v1/overtime/pre-approvals", body(e1_, "2026-05-01")).JSON()["id"];

  struct Case {
    std::string name;
    HttpClient* client;
    std::string query;
    std::vector<std::string> ids;
  };
  // Lists are ordered newest work date first. from and to are inclusive dates. A value that does
  // not parse as YYYY-MM-DD is ignored, as if it had not been sent.
  const Case cases[] = {
      {"all, newest first", &admin, "", {other, mine, older}},
      {"ops scope", &ops, "", {mine, older}},
      {"from", &admin, "?from=2026-05-04", {other, mine}},
      {"to", &admin, "?to=2026-05-04", {mine, older}},
      {"both ends inclusive", &admin, "?from=2026-05-01&to=2026-05-04", {mine, older}},
      {"unreadable counts as absent", &admin, "?from=May&to=2026-05-04T00:00:00Z", {other, mine, older}},
  };
  for (const auto& c : cases) {
    HttpResponse lr = c.client->Get("/api/v1/overtime/pre-approvals" + c.query);
    ASSERT_EQ(lr.status, 200) << c.name << ": " << lr.body;
    EXPECT_EQ(Field(lr.JSON(), "id"), c.ids) << c.name;
  }
  Json listed = ops.Get("/api/v1/overtime/pre-approvals").JSON();
  // Unlike the create response, list entries carry the employee's name and code and the creating
  // user's username.
  EXPECT_EQ(listed[0]["employee_name"], "Test E1");
  EXPECT_EQ(listed[0]["employee_code"], "E1");
  EXPECT_EQ(listed[0]["created_by_username"], MustExec(*pool_, "SELECT username FROM users WHERE id = $1",
                                                       listed[0]["created_by"].get<std::string>())[0][0]
                                                  .c_str());
  // A manager with no departments sees nothing, and the empty list is sent as "null".
  EXPECT_EQ(api_->Manager({}).Get("/api/v1/overtime/pre-approvals").body, "null");

  // Deleting: out of scope, twice, and a bad id.
  r = sales.Delete("/api/v1/overtime/pre-approvals/" + mine);
  // A delete outside the caller's scope is refused with 400, and the row stays in place.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.ErrorText(), "employee not found in your scope");
  r = ops.Delete("/api/v1/overtime/pre-approvals/" + mine);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"deleted"})");
  // A second delete of the same id reports it as not found, so only the first delete writes an
  // audit event.
  r = ops.Delete("/api/v1/overtime/pre-approvals/" + mine);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.ErrorText(), "pre-approval not found");
  EXPECT_EQ(ops.Delete("/api/v1/overtime/pre-approvals/x").ErrorText(), "invalid id");
  // The delete event carries no reason and no previous or new values, only action, entity type and
  // id.
  EXPECT_EQ(Audit("overtime.pre_approval.delete"),
            (std::vector<std::string>{"overtime.pre_approval.delete|overtime_pre_approval|" + mine + "|||"}));

  // A pre-approval inside a locked period can no longer be deleted.
  InsertPeriod("2026-05-01", "2026-05-03", "locked");
  // older is dated 2026-05-01, inside the newly locked 2026-05-01..2026-05-03 period, so it can no
  // longer be deleted. mine was deleted before this period was added.
  r = admin.Delete("/api/v1/overtime/pre-approvals/" + older);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.ErrorText(), "period is locked");
}

// A pre-approval write queues a recalculation only for an attendance day that already exists and
// is not locked. Repeated writes for one day share a single request row.
TEST_F(OvertimeRoutesTest, PreApprovalQueuesOnlyABuiltUnlockedDay) {
  // Two built days: 2026-05-04 unlocked, 2026-05-05 locked; 2026-05-06 has no day.
  InsertDay(e1_, "2026-05-04");
  InsertDay(e1_, "2026-05-05", true);
  HttpClient admin = api_->Admin();
  auto create = [&](const std::string& date) {
    HttpResponse r = admin.PostJSON(
        "/api/v1/overtime/pre-approvals",
        {{"employee_id", e1_}, {"work_date", date}, {"category_code", "ANY"}, {"pre_approved_minutes", 60}});
    EXPECT_EQ(r.status, 200) << date << ": " << r.body;
    return r.JSON().value("id", std::string());
  };
  // The create, the replacement and the delete below all touch 2026-05-04. They bump that day's
  // request three times.
  const std::string built = create("2026-05-04");
  create("2026-05-05");  // locked day
  create("2026-05-06");  // no day yet: its first build reads the pre-approval
  create("2026-05-04");  // replaced: queued again
  ASSERT_EQ(admin.Delete("/api/v1/overtime/pre-approvals/" + built).status, 200);
  // dirty_seq counts the queueing writes folded into one request row per employee and date.
  auto rows = MustExec(*pool_,
                       "SELECT work_date::text || ':' || dirty_seq FROM attendance_recalc_requests "
                       "WHERE employee_id = $1 ORDER BY work_date",
                       e1_);
  ASSERT_EQ(rows.size(), 1u);
  // One row, for the unlocked built day, with sequence 3 from create, replace and delete. The
  // locked day and the unbuilt day queued nothing.
  EXPECT_STREQ(rows[0][0].c_str(), "2026-05-04:3");
}

// Each write and its audit event commit together: when the audit row cannot
// be written, the change is rolled back and the request fails.
TEST_F(OvertimeRoutesTest, AFailedAuditWriteUndoesTheChange) {
  // The rule, flag, day and pre-approval are all set up while audit writes still succeed. They
  // give every refused write in the table below something real to change.
  HttpClient admin = api_->Admin();
  const std::string rule = admin.PostJSON("/api/v1/overtime/rules", Rule("Daily")).JSON()["id"];
  const std::string flag = InsertFlag(e1_, "2026-05-04", "DAILY", 60);
  InsertDay(e1_, "2026-05-04");
  // With no category_code the pre-approval is stored as ANY, which moreMinutes below repeats so
  // that it replaces this row.
  const Json pre = {{"employee_id", e1_}, {"work_date", "2026-05-04"}, {"pre_approved_minutes", 30}};
  const std::string kept = admin.PostJSON("/api/v1/overtime/pre-approvals", pre).JSON()["id"];
  // Clears the request queued by the setup pre-approval. The snapshot count then starts at zero,
  // and any request left behind by a refused write would show up in it.
  MustExec(*pool_, "DELETE FROM attendance_recalc_requests");
  // Fingerprints the three overtime tables by hashing their sorted row texts. It adds the row
  // counts of the recalc queue and the audit log, so any change to a row shows up as a different
  // string.
  auto state = [&] {
    return MustExec(*pool_,
                    "SELECT (SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM overtime_rules t) || "
                    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM overtime_flags t) || "
                    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM overtime_pre_approvals t) || "
                    "(SELECT count(*) FROM attendance_recalc_requests) || "
                    "(SELECT count(*) FROM audit_events)")[0][0]
        .c_str();
  };
  const std::string before = state();
  // The trigger raises on every audit insert, so each write reaches its audit step and then fails
  // inside its transaction.
  MustExec(*pool_,
           "CREATE OR REPLACE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'audit trail unavailable'; END$$");
  MustExec(*pool_,
           "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  struct Case {
    std::string name;
    std::function<HttpResponse()> call;
    std::string error;
  };
  // Rule routes answer with their own text, while the decision and pre-approval routes answer with
  // the generic server text.
  const std::string kRuleText = "failed to save overtime rule";
  const std::string kServerText = "something went wrong; please try again";
  Json moreMinutes = pre;
  moreMinutes["pre_approved_minutes"] = 90;
  // Covers each kind of overtime write: rule create, update and deactivate, a flag decision, a
  // pre-approval replacement and a pre-approval delete.
  const Case cases[] = {
      {"create rule", [&] { return admin.PostJSON("/api/v1/overtime/rules", Rule("Other")); }, kRuleText},
      {"update rule", [&] { return admin.PutJSON("/api/v1/overtime/rules/" + rule, Rule("Renamed")); }, kRuleText},
      {"deactivate rule",
       [&] {
         return admin.PutJSON("/api/v1/overtime/rules/" + rule + "/active", {{"is_active", false}});
       },
       kRuleText},
      {"decide",
       [&] {
         return admin.PostJSON("/api/v1/overtime/flags/" + flag + "/decision",
                               {{"decision", "approved"}, {"approved_minutes", 60}});
       },
       kServerText},
      {"replace pre-approval", [&] { return admin.PostJSON("/api/v1/overtime/pre-approvals", moreMinutes); },
       kServerText},
      {"delete pre-approval", [&] { return admin.Delete("/api/v1/overtime/pre-approvals/" + kept); }, kServerText},
  };
  for (const auto& c : cases) {
    HttpResponse r = c.call();
    EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.name;
  }
  // The trigger is dropped before the comparison. SetUp also drops it in case an assertion above
  // ends the test early.
  MustExec(*pool_, "DROP TRIGGER refuse_audit ON audit_events");
  // An unchanged fingerprint means each refused write, including any queued recalculation, was
  // rolled back along with its audit row.
  EXPECT_EQ(state(), before) << "nothing of the refused writes remains";
}

}  // namespace
}  // namespace kestrelon::overtime
