// The pay period routes over real HTTP with the whole API assembled, against
// PostgreSQL: creation and its date rules, the transition table, the
// readiness checklist and acknowledgement, lock and reopen with what they do
// to days, batches and the queue, and who may do what.
#include <gtest/gtest.h>

#include <thread>

#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::period {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::MustExec;

// The generic text that the API returns for server errors, here for unknown period ids.
constexpr std::string_view kServerError = "something went wrong; please try again";

// Request body for creating a period; the dates go in as plain strings.
Json CreateBody(const std::string& name, const std::string& start, const std::string& end) {
  return {{"name", name}, {"start_date", start}, {"end_date", end}};
}

// Site zone America/Jamaica (UTC-5 all year, so local midnight is 05:00Z).
class PeriodRoutesTest : public ::testing::Test {
 protected:
  // A database of its own, separate from the flow tests.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("period_routes")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    // Empties every table these tests touch; CASCADE clears rows that reference them.
    MustExec(*pool_,
             "TRUNCATE audit_events, export_batches, export_profiles, overtime_flags, attendance_exceptions, "
             "attendance_days, attendance_recalc_requests, clock_raw_punch_state, clock_raw_punches, devices, "
             "periods, employees, departments, sessions, user_departments, user_permissions, users CASCADE");
    zone_ = *Zone::Load("America/Jamaica");
    // The API server is started per test and shut down first in TearDown, before the fixture's
    // other members go.
    api_ = std::make_unique<testing::ApiServer>(pool_, testing::ApiTestConfig(), zone_);
    dept_ = testing::InsertDepartment(*pool_, "OPS");
    e1_ = testing::InsertEmployee(*pool_, dept_, "E1");
    e2_ = testing::InsertEmployee(*pool_, dept_, "E2");
  }
  void TearDown() override { api_.reset(); }

  // Inserts directly, without the route's checks or audit, so any status and range can be set up.
  std::string InsertPeriod(const std::string& start, const std::string& end, const std::string& status,
                           const std::string& name = "P") {
    return MustExec(*pool_,
                    "INSERT INTO periods (name, start_date, end_date, status) VALUES ($1, $2, $3, $4) "
                    "RETURNING id::text",
                    name, start, end, status)[0][0]
        .c_str();
  }
  // A present day with 480 minutes. An empty lockedBy stores NULL for locked_by_period_id.
  std::string InsertDay(const std::string& emp, const std::string& date, bool locked = false,
                        std::optional<std::string> lockedBy = std::nullopt) {
    return MustExec(*pool_,
                    "INSERT INTO attendance_days (employee_id, work_date, day_status, worked_minutes, locked, "
                    "locked_by_period_id) VALUES ($1, $2, 'present', 480, $3, $4) RETURNING id::text",
                    emp, date, locked, lockedBy)[0][0]
        .c_str();
  }
  // Reuses the employee's stored day for the date, or creates one, because each exception refers
  // to a day.
  void InsertException(const std::string& emp, const std::string& date, const std::string& code,
                       const std::string& severity, const std::string& status = "open") {
    auto day =
        MustExec(*pool_, "SELECT id::text FROM attendance_days WHERE employee_id = $1 AND work_date = $2", emp, date);
    const std::string dayID = day.empty() ? InsertDay(emp, date) : day[0][0].c_str();
    MustExec(*pool_,
             "INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, "
             "status) VALUES ($1, $2, $3, $4, $5, $6)",
             dayID, emp, date, code, severity, status);
  }
  // Each flag has 30 flagged minutes and none approved; only its status varies.
  void InsertFlag(const std::string& emp, const std::string& date, const std::string& category,
                  const std::string& status) {
    MustExec(*pool_,
             "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, "
             "status) VALUES ($1, $2, $3, 30, 0, $4)",
             emp, date, category, status);
  }
  // A raw punch under clock code "77", with its compilation status then overwritten to the given
  // state.
  int64_t InsertRawPunch(const std::string& device, const std::string& at, const std::string& state) {
    const int64_t id = testing::InsertRawPunch(*pool_, device, "77", testing::At(at));
    MustExec(*pool_, "UPDATE clock_raw_punch_state SET compilation_status = $2 WHERE raw_punch_id = $1", id, state);
    return id;
  }
  // The batch uses the single export profile and is created by the admin user.
  std::string InsertBatch(const std::string& period, int version, const std::string& status) {
    return MustExec(*pool_,
                    "INSERT INTO export_batches (period_id, export_profile_id, profile_version, batch_version, "
                    "filename, row_count, sha256_checksum, stored_file_path, manifest_json, status, created_by) "
                    "VALUES ($1, $2, 1, $3, 'f.csv', 0, '', '/tmp/f.csv', '{}', $4, $5) RETURNING id::text",
                    period, Profile(), version, status, UserID("admin"))[0][0]
        .c_str();
  }
  // Creates the profile on first use, and later calls return the same row.
  std::string Profile() {
    auto r = MustExec(*pool_, "SELECT id::text FROM export_profiles LIMIT 1");
    if (!r.empty()) return r[0][0].c_str();
    return MustExec(*pool_,
                    "INSERT INTO export_profiles (name, granularity, delimiter, quote_char, line_ending, encoding, "
                    "date_format, time_format, duration_format) VALUES ('Payroll', 'day', ',', '\"', 'crlf', "
                    "'utf-8', 'YYYY-MM-DD', 'HH:mm', 'minutes') RETURNING id::text")[0][0]
        .c_str();
  }
  // The period's current status, read straight from the table.
  std::string Status(const std::string& period) {
    return MustExec(*pool_, "SELECT status FROM periods WHERE id = $1", period)[0][0].c_str();
  }
  // action|reason|previous|new of the period's events, oldest first.
  std::vector<std::string> Audit(const std::string& period) {
    std::vector<std::string> out;
    for (const auto& row : MustExec(*pool_,
                                    "SELECT action || '|' || COALESCE(reason, '') || '|' || "
                                    "COALESCE(previous_values::text, '') || '|' || COALESCE(new_values::text, '') "
                                    "FROM audit_events WHERE entity_type = 'period' AND entity_id = $1 ORDER BY id",
                                    period)) {
      out.push_back(row[0].c_str());
    }
    return out;
  }
  // employee code|date|locked|locked by this period, by code and date.
  std::vector<std::string> Days(const std::string& period) {
    std::vector<std::string> out;
    for (const auto& row : MustExec(*pool_,
                                    "SELECT e.employee_code || '|' || d.work_date || '|' || d.locked || '|' || "
                                    "COALESCE((d.locked_by_period_id = $1::uuid)::text, 'null') FROM attendance_days d "
                                    "JOIN employees e ON e.id = d.employee_id ORDER BY e.employee_code, d.work_date",
                                    period)) {
      out.push_back(row[0].c_str());
    }
    return out;
  }
  // employee code|date|dirty_seq|processed_seq, by code and date.
  std::vector<std::string> Queue() {
    std::vector<std::string> out;
    for (const auto& row : MustExec(*pool_,
                                    "SELECT e.employee_code || '|' || r.work_date || '|' || r.dirty_seq || '|' || "
                                    "r.processed_seq FROM attendance_recalc_requests r "
                                    "JOIN employees e ON e.id = r.employee_id ORDER BY e.employee_code, r.work_date")) {
      out.push_back(row[0].c_str());
    }
    return out;
  }
  // Id of a user by username, for comparing with approver and locker ids.
  std::string UserID(const std::string& name) {
    return MustExec(*pool_, "SELECT id::text FROM users WHERE username = $1", name)[0][0].c_str();
  }
  // Posts a body to a period's transition route.
  HttpResponse Transition(HttpClient& c, const std::string& period, const Json& body) {
    return c.PostJSON("/api/v1/periods/" + period + "/transition", body);
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  Zone zone_ = Zone::UTC();
  std::unique_ptr<testing::ApiServer> api_;
  std::string dept_, e1_, e2_;
};
std::string* PeriodRoutesTest::url_ = nullptr;

TEST_F(PeriodRoutesTest, CreatedPeriodIsOpenStoredAsSubmittedAndAudited) {
  HttpClient admin = api_->Admin();
  // Spaces and a comma in the name are kept exactly as sent.
  auto r = admin.PostJSON("/api/v1/periods", CreateBody(" March, first half ", "2026-03-01", "2026-03-14"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json p = r.JSON();
  std::vector<std::string> keys;
  // The response's keys in order: a new period has no approver or lock fields.
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "start_date", "end_date", "status", "created_at", "updated_at"}));
  EXPECT_EQ(p["name"], " March, first half ");
  // Dates come back as midnight UTC timestamps, not as site-local times.
  EXPECT_EQ(p["start_date"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(p["end_date"], "2026-03-14T00:00:00Z");
  EXPECT_EQ(p["status"], "open");
  const std::string id = p["id"];
  ASSERT_EQ(Audit(id).size(), 1u);
  // "period.create|" is 14 characters, so the audit action is checked exactly.
  EXPECT_EQ(Audit(id)[0].substr(0, 14), "period.create|");
  EXPECT_NE(Audit(id)[0].find(R"("name": " March, first half ")"), std::string::npos) << Audit(id)[0];

  // A one-day period the day after is allowed.
  r = admin.PostJSON("/api/v1/periods", CreateBody("15th", "2026-03-15", "2026-03-15"));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(PeriodRoutesTest, CreationIsRefusedWithItsSentence) {
  // The existing March 1 to 14 period that the overlap cases test against.
  InsertPeriod("2026-03-01", "2026-03-14", "open");
  HttpClient admin = api_->Admin();
  struct Case {
    std::string body;
    std::string error;
  };
  // Ranges include both ends, so sharing a single day counts as overlap. Dates must be strict
  // YYYY-MM-DD: "2026-4-1", a timestamp and February 30 are refused. A missing end_date gets the
  // same sentence, while a wrong type or text that is not JSON is "invalid request body".
  const std::vector<Case> cases = {
      {R"({"name": "P", "start_date": "2026-03-14", "end_date": "2026-03-20"})",
       "the period overlaps an existing one"},  // touches the old end
      {R"({"name": "P", "start_date": "2026-02-20", "end_date": "2026-03-01"})",
       "the period overlaps an existing one"},  // touches the old start
      {R"({"name": "P", "start_date": "2026-02-01", "end_date": "2026-04-30"})",
       "the period overlaps an existing one"},  // encloses it
      {R"({"name": "  ", "start_date": "2026-04-01", "end_date": "2026-04-14"})", "a period name is required"},
      {R"({"name": "P", "start_date": "2026-04-14", "end_date": "2026-04-13"})",
       "the period must end on or after its start date"},
      {R"({"name": "P", "start_date": "2026-4-1", "end_date": "2026-04-14"})", "invalid start_date (use YYYY-MM-DD)"},
      {R"({"name": "P", "start_date": "2026-04-01T00:00:00Z", "end_date": "2026-04-14"})",
       "invalid start_date (use YYYY-MM-DD)"},
      {R"({"name": "P", "start_date": "2026-04-01", "end_date": "2026-02-30"})", "invalid end_date (use YYYY-MM-DD)"},
      {R"({"name": "P", "start_date": "2026-04-01"})", "invalid end_date (use YYYY-MM-DD)"},
      {R"({"name": 5, "start_date": "2026-04-01", "end_date": "2026-04-14"})", "invalid request body"},
      {R"(not json)", "invalid request body"},
  };
  for (const auto& tc : cases) {
    // A raw post with the JSON content type, so malformed bodies reach the handler as they are.
    auto r = admin.Post("/api/v1/periods", tc.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << tc.body << " " << r.body;
    EXPECT_EQ(r.ErrorText(), tc.error) << tc.body;
  }
  // Only the seeded period is stored; none of the refused creations was written.
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM periods")[0][0].as<int>(), 1);
}

// Two creations at once both pass the overlap test; the schema's exclusion
// constraint stops the second, which is answered like any other overlap.
TEST_F(PeriodRoutesTest, OverlapFoundOnlyByTheConstraintIsStillAClientError) {
  HttpClient admin = api_->Admin();
  // The other transaction's overlapping row is uncommitted, so the route's own overlap test cannot
  // see it.
  auto other = pool_->Begin();
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      other->Exec("INSERT INTO periods (name, start_date, end_date) VALUES ('Other', '2026-05-01', "
                  "'2026-05-14')"));
  HttpResponse r;
  // The route's insert blocks on the exclusion constraint until the other transaction ends.
  std::thread request([&] { r = admin.PostJSON("/api/v1/periods", CreateBody("Mine", "2026-05-10", "2026-05-20")); });
  // The insert waits for the uncommitted row it conflicts with.
  bool waited = false;
  // Polls every 25 ms, up to 200 times, for a lock waiter.
  for (int i = 0; i < 200 && !waited; ++i) {
    waited = MustExec(*pool_,
                      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                      "wait_event_type = 'Lock'")[0][0]
                 .as<int>() > 0;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Committing the other row makes the blocked insert fail on the constraint.
  ASSERT_TRUE(other->Commit());
  request.join();
  EXPECT_TRUE(waited);
  // That violation is reported as a 400 with the overlap sentence, not as a server error.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.ErrorText(), "the period overlaps an existing one");
}

TEST_F(PeriodRoutesTest, ListIsNewestFirstWithApproverAndLockerNames) {
  const std::string older = InsertPeriod("2026-01-01", "2026-01-31", "open", "January");
  const std::string newer = InsertPeriod("2026-02-01", "2026-02-28", "approved", "February");
  HttpClient admin = api_->Admin();
  // Locking through the route sets locked_by and locked_at to the admin user.
  ASSERT_EQ(admin.PostJSON("/api/v1/periods/" + newer + "/lock", Json::object()).status, 200);
  // approved_by is set directly, because the period was inserted already approved.
  MustExec(*pool_, "UPDATE periods SET approved_by = $1 WHERE id = $2", UserID("admin"), newer);

  // Managers read with the reference permission.
  HttpClient manager = api_->Manager({dept_});
  // A manager of the department may read the list.
  auto r = manager.Get("/api/v1/periods");
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = r.JSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], newer);
  EXPECT_EQ(list[0]["status"], "locked");
  EXPECT_EQ(list[0]["approved_by"], UserID("admin"));
  EXPECT_EQ(list[0]["approved_by_username"], "admin");
  EXPECT_EQ(list[0]["locked_by_username"], "admin");
  EXPECT_TRUE(list[0].contains("locked_at"));
  EXPECT_EQ(list[1]["id"], older);
  // Unset approver and lock fields are left out of the item, not sent as null.
  EXPECT_FALSE(list[1].contains("approved_by_username"));
  EXPECT_FALSE(list[1].contains("locked_at"));

  // With no periods left, the list body is "[]".
  MustExec(*pool_, "TRUNCATE audit_events, periods CASCADE");
  EXPECT_EQ(admin.Get("/api/v1/periods").body, "[]");
}

TEST_F(PeriodRoutesTest, EveryWriteIsForAdministratorsOnly) {
  const std::string p = InsertPeriod("2026-03-01", "2026-03-14", "approved");
  HttpClient manager = api_->Manager({dept_});
  // Managers may read readiness.
  EXPECT_EQ(manager.Get("/api/v1/periods/" + p + "/readiness").status, 200);
  // Every write route, including the lock and the locked transition, is tried as a manager.
  const std::vector<std::pair<std::string, Json>> writes = {
      {"/api/v1/periods", CreateBody("P", "2026-04-01", "2026-04-14")},
      {"/api/v1/periods/" + p + "/transition", {{"to", "review"}}},
      {"/api/v1/periods/" + p + "/transition", {{"to", "locked"}}},
      {"/api/v1/periods/" + p + "/lock", Json::object()},
      {"/api/v1/periods/" + p + "/reopen", {{"reason", "x"}}},
  };
  for (const auto& [path, body] : writes) {
    auto r = manager.PostJSON(path, body);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.ErrorText(), "forbidden") << path;
  }
  // None of the refused writes changed the period or added one.
  EXPECT_EQ(Status(p), "approved");
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM periods")[0][0].as<int>(), 1);
}

TEST_F(PeriodRoutesTest, TransitionTable) {
  HttpClient admin = api_->Admin();
  struct Case {
    std::string from;
    std::string to;
    int status;
    std::string error;  // empty when the move applies
  };
  // Only open to review, review to open, review to approved and approved to review apply. Any
  // other target, including empty and unknown names, gets "cannot move"; the locked and
  // approved_from_locked targets get the refusal of lock or reopen instead.
  const std::vector<Case> cases = {
      {"open", "review", 200, ""},
      {"review", "open", 200, ""},
      {"review", "approved", 200, ""},
      {"approved", "review", 200, ""},
      {"open", "approved", 400, "cannot move a period from open to approved"},
      {"open", "open", 400, "cannot move a period from open to open"},
      {"review", "review", 400, "cannot move a period from review to review"},
      {"approved", "open", 400, "cannot move a period from approved to open"},
      {"approved", "exported", 400, "cannot move a period from approved to exported"},
      {"locked", "approved", 400, "cannot move a period from locked to approved"},
      {"locked", "review", 400, "cannot move a period from locked to review"},
      {"exported", "review", 400, "cannot move a period from exported to review"},
      {"exported", "open", 400, "cannot move a period from exported to open"},
      {"review", "closed", 400, "cannot move a period from review to closed"},
      {"open", "", 400, "cannot move a period from open to "},
      // The lock and reopen targets run those operations.
      {"open", "locked", 400, "only an approved period can be locked (this one is open)"},
      {"review", "locked", 400, "only an approved period can be locked (this one is review)"},
      {"approved", "approved_from_locked", 400,
       "only a locked or exported period can be reopened (this one is approved)"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Each case gets its own 7-day period, 10 days after the last, so no two overlap. Case 0
    // covers 2027-01-01 to 07, and case 1 covers 2027-01-11 to 17.
    const std::string start = FormatDate(testing::Day("2027-01-01") + std::chrono::days(n * 10));
    const std::string end = FormatDate(testing::Day("2027-01-01") + std::chrono::days(n * 10 + 6));
    ++n;
    const std::string p = InsertPeriod(start, end, tc.from);
    // Every case sends acknowledge false and a reason. Review to approved still applies, because
    // nothing in 2027 makes the period unready.
    auto r = Transition(admin, p, {{"to", tc.to}, {"acknowledge", false}, {"reason", "because"}});
    const std::string label = tc.from + " -> " + tc.to;
    EXPECT_EQ(r.status, tc.status) << label << " " << r.body;
    if (tc.error.empty()) {
      EXPECT_EQ(r.JSON(), Json({{"status", tc.to}})) << label;
      EXPECT_EQ(Status(p), tc.to) << label;
      ASSERT_EQ(Audit(p).size(), 1u) << label;
      // Compared as a prefix, because new_values may hold more fields after the status.
      const std::string prefix =
          "period.transition|because|{\"status\": \"" + tc.from + "\"}|{\"status\": \"" + tc.to + "\"";
      EXPECT_EQ(Audit(p)[0].substr(0, prefix.size()), prefix) << label;
    } else {
      EXPECT_EQ(r.ErrorText(), tc.error) << label;
      EXPECT_EQ(Status(p), tc.from) << label;
      // A refused move writes no audit event.
      EXPECT_TRUE(Audit(p).empty()) << label;
    }
  }
}

TEST_F(PeriodRoutesTest, ApprovalRecordsTheApproverAndSendingBackKeepsIt) {
  const std::string p = InsertPeriod("2026-03-01", "2026-03-14", "review");
  HttpClient admin = api_->Admin();
  ASSERT_EQ(Transition(admin, p, {{"to", "approved"}}).status, 200);
  // Approval records the approver's id and a time.
  auto approved = MustExec(*pool_, "SELECT approved_by::text, approved_at, updated_at FROM periods WHERE id = $1", p);
  EXPECT_STREQ(approved[0][0].c_str(), UserID("admin").c_str());
  EXPECT_FALSE(approved[0][1].is_null());
  // The audit of an approval stores the readiness counts and whether an unready state was
  // acknowledged; the reason is empty when none is sent.
  EXPECT_EQ(Audit(p).back(),
            "period.transition||{\"status\": \"review\"}|{\"status\": \"approved\", \"readiness\": "
            "{\"is_ready\": true, \"unapproved_ot_count\": 0, \"open_exceptions_count\": 0, "
            "\"unmapped_punches_count\": 0}, \"acknowledged_unready\": false}");

  // Sending back to review keeps approved_by and approved_at as they were, and stores null
  // readiness.
  ASSERT_EQ(Transition(admin, p, {{"to", "review"}}).status, 200);
  auto back = MustExec(*pool_, "SELECT approved_by::text, approved_at FROM periods WHERE id = $1", p);
  EXPECT_STREQ(back[0][0].c_str(), approved[0][0].c_str());
  EXPECT_STREQ(back[0][1].c_str(), approved[0][1].c_str());
  EXPECT_EQ(Audit(p).back(),
            "period.transition||{\"status\": \"approved\"}|{\"status\": \"review\", \"readiness\": null, "
            "\"acknowledged_unready\": false}");
}

// Each item counts only what it should: critical and open exceptions of the
// range, raw punches not yet attributed from the day before to the day after
// (site dates), and undecided overtime flags of the range.
TEST_F(PeriodRoutesTest, ReadinessCountsEachItemOverItsOwnWindow) {
  const std::string p = InsertPeriod("2026-03-01", "2026-03-14", "review");
  // Exceptions: two count.
  InsertException(e1_, "2026-03-01", "MISSED_OUT", "critical");
  InsertException(e2_, "2026-03-14", "PUNCH_AFTER_TERMINATION", "critical");
  InsertException(e1_, "2026-03-02", "LATE_IN", "warning");
  InsertException(e1_, "2026-03-03", "MISSED_IN", "critical", "resolved");
  InsertException(e1_, "2026-03-04", "MISSED_IN", "critical", "auto_cleared");
  InsertException(e1_, "2026-02-28", "MISSED_OUT", "critical");
  InsertException(e1_, "2026-03-15", "MISSED_OUT", "critical");
  // Raw punches: three count.
  const std::string dev = testing::InsertDevice(*pool_, "Gate");
  // The punch window is site dates February 28 to March 16. 05:00Z on Feb 28 is local midnight,
  // and 04:59Z on Mar 16 is 23:59 on Mar 15. Pending and unmapped punches count; compiled and
  // ignored ones do not.
  InsertRawPunch(dev, "2026-02-28T05:00:00Z", "pending");   // 00:00 on the day before
  InsertRawPunch(dev, "2026-03-16T04:59:00Z", "unmapped");  // 23:59 on the day after
  InsertRawPunch(dev, "2026-03-07T14:00:00Z", "pending");
  InsertRawPunch(dev, "2026-02-28T04:59:00Z", "pending");  // 23:59 two days before
  InsertRawPunch(dev, "2026-03-16T05:00:00Z", "pending");  // 00:00 two days after
  InsertRawPunch(dev, "2026-03-07T15:00:00Z", "compiled");
  InsertRawPunch(dev, "2026-03-07T16:00:00Z", "ignored");
  // Overtime flags: one counts.
  InsertFlag(e1_, "2026-03-05", "DAILY", "flagged");
  InsertFlag(e1_, "2026-03-06", "DAILY", "approved");
  InsertFlag(e1_, "2026-03-07", "DAILY", "rejected");
  InsertFlag(e2_, "2026-03-05", "WEEKLY", "auto_approved");
  InsertFlag(e2_, "2026-03-15", "DAILY", "flagged");

  HttpClient admin = api_->Admin();
  auto r = admin.Get("/api/v1/periods/" + p + "/readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact body, key order included.
  EXPECT_EQ(r.body,
            R"({"open_exceptions_count":2,"unmapped_punches_count":3,"unapproved_ot_count":1,"is_ready":false})");

  // Not ready: refused without acknowledgement, the counts in the sentence.
  auto refused = Transition(admin, p, {{"to", "approved"}, {"acknowledge", false}});
  EXPECT_EQ(refused.status, 400);
  // The sentence gives the three counts in the same order as the body.
  EXPECT_EQ(refused.ErrorText(),
            "period is not ready (2 open critical exceptions, 3 unmapped punches, 1 unapproved overtime flags); "
            "acknowledge to proceed");
  EXPECT_EQ(Status(p), "review");
  EXPECT_TRUE(Audit(p).empty());

  // Acknowledged: approved, and the audit says what was acknowledged and why.
  auto ok = Transition(admin, p, {{"to", "approved"}, {"acknowledge", true}, {"reason", "payroll deadline"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Status(p), "approved");
  EXPECT_EQ(Audit(p),
            (std::vector<std::string>{
                "period.transition|payroll deadline|{\"status\": \"review\"}|{\"status\": \"approved\", "
                "\"readiness\": {\"is_ready\": false, \"unapproved_ot_count\": 1, \"open_exceptions_count\": 2, "
                "\"unmapped_punches_count\": 3}, \"acknowledged_unready\": true}"}));
}

TEST_F(PeriodRoutesTest, OnlyCriticalExceptionsBlockApproval) {
  const std::string p = InsertPeriod("2026-03-01", "2026-03-14", "review");
  // A warning, an info and a resolved critical exception do not make the period unready.
  InsertException(e1_, "2026-03-02", "LATE_IN", "warning");
  InsertException(e1_, "2026-03-03", "CLOCK_GAP", "info");
  InsertException(e1_, "2026-03-04", "MISSED_OUT", "critical", "resolved");
  HttpClient admin = api_->Admin();
  EXPECT_EQ(admin.Get("/api/v1/periods/" + p + "/readiness").JSON()["is_ready"], true);
  auto r = Transition(admin, p, {{"to", "approved"}});
  EXPECT_EQ(r.status, 200) << r.body;

  // One open critical exception: the counts 1, 0, 0.
  const std::string q = InsertPeriod("2026-04-01", "2026-04-14", "review");
  InsertException(e2_, "2026-04-10", "MISSED_OUT", "critical");
  r = Transition(admin, q, {{"to", "approved"}});
  EXPECT_EQ(r.ErrorText(),
            "period is not ready (1 open critical exceptions, 0 unmapped punches, 0 unapproved overtime flags); "
            "acknowledge to proceed");
}

TEST_F(PeriodRoutesTest, ReadinessOfUnknownOrMalformedPeriod) {
  HttpClient admin = api_->Admin();
  // A well-formed but unknown id is a 500 with the generic text. A malformed id is a 400.
  auto r = admin.Get("/api/v1/periods/7f1c2a55-0000-4000-8000-000000000000/readiness");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.ErrorText(), kServerError);
  r = admin.Get("/api/v1/periods/not-an-id/readiness");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "invalid id");
}

TEST_F(PeriodRoutesTest, LockFreezesExactlyTheDaysOfTheRange) {
  const std::string p = InsertPeriod("2026-03-01", "2026-03-14", "approved");
  // Days on February 28 and March 15 lie outside and stay unlocked; the March 1 and 14 ends are
  // locked.
  InsertDay(e1_, "2026-02-28");
  InsertDay(e1_, "2026-03-01");
  InsertDay(e1_, "2026-03-14");
  InsertDay(e2_, "2026-03-07");
  InsertDay(e2_, "2026-03-15");
  HttpClient admin = api_->Admin();

  auto r = admin.PostJSON("/api/v1/periods/" + p + "/lock", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json({{"status", "locked"}}));
  EXPECT_EQ(Days(p),
            (std::vector<std::string>{"E1|2026-02-28|false|null", "E1|2026-03-01|true|true", "E1|2026-03-14|true|true",
                                      "E2|2026-03-07|true|true", "E2|2026-03-15|false|null"}));
  auto row = MustExec(*pool_, "SELECT status, locked_by::text, locked_at IS NOT NULL FROM periods WHERE id = $1", p);
  EXPECT_STREQ(row[0][0].c_str(), "locked");
  EXPECT_STREQ(row[0][1].c_str(), UserID("admin").c_str());
  EXPECT_TRUE(row[0][2].as<bool>());
  // The lock's audit records how many days it locked: 3 of the 5.
  EXPECT_EQ(Audit(p), (std::vector<std::string>{"period.lock|||{\"days_locked\": 3}"}));
  // No day is created, and nothing is queued.
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM attendance_days")[0][0].as<int>(), 5);
  EXPECT_TRUE(Queue().empty());

  // Twice: the period is no longer approved.
  r = admin.PostJSON("/api/v1/periods/" + p + "/lock", Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "only an approved period can be locked (this one is locked)");

  // The transition endpoint's "locked" is the same operation.
  const std::string q = InsertPeriod("2026-04-01", "2026-04-14", "approved");
  InsertDay(e1_, "2026-04-02");
  // acknowledge and reason are ignored on this path; the audit has no reason.
  r = Transition(admin, q, {{"to", "locked"}, {"acknowledge", true}, {"reason", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json({{"status", "locked"}}));
  EXPECT_EQ(Status(q), "locked");
  EXPECT_EQ(Audit(q), (std::vector<std::string>{"period.lock|||{\"days_locked\": 1}"}));
}

TEST_F(PeriodRoutesTest, ReopenUnlocksMarksBatchesAndQueuesTheRange) {
  const std::string p = InsertPeriod("2026-03-01", "2026-03-14", "approved");
  // An exported February period holds a day of its own; reopening p must not touch it.
  const std::string other = InsertPeriod("2026-02-01", "2026-02-28", "exported");
  InsertDay(e1_, "2026-03-01");
  InsertDay(e1_, "2026-03-02");
  InsertDay(e2_, "2026-03-14");
  InsertDay(e1_, "2026-02-28", true, other);
  HttpClient admin = api_->Admin();
  ASSERT_EQ(admin.PostJSON("/api/v1/periods/" + p + "/lock", Json::object()).status, 200);
  // locked_at is kept so the test can show that reopen does not clear it.
  const std::string lockedBy = MustExec(*pool_, "SELECT locked_at::text FROM periods WHERE id = $1", p)[0][0].c_str();
  // A day first met while locked: the worker's stub.
  MustExec(*pool_,
           "INSERT INTO attendance_days (employee_id, work_date, day_status, locked, locked_by_period_id) "
           "VALUES ($1, '2026-03-09', 'locked', true, $2)",
           e2_, p);
  // The superseded batch stays as it is; only the current batch of p should change.
  const std::string old = InsertBatch(p, 1, "superseded");
  const std::string current = InsertBatch(p, 2, "current");
  const std::string otherCurrent = InsertBatch(other, 1, "current");
  // One day already has a completed request.
  MustExec(*pool_,
           "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, processed_seq) "
           "VALUES ($1, '2026-03-02', 4, 4)",
           e1_);
  // Set to exported directly, so reopening from exported is covered.
  MustExec(*pool_, "UPDATE periods SET status = 'exported' WHERE id = $1", p);

  // A blank reason is refused before anything is read.
  auto r = admin.PostJSON("/api/v1/periods/" + p + "/reopen", {{"reason", " \t "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "a reason is required to reopen a period");
  r = admin.PostJSON("/api/v1/periods/7f1c2a55-0000-4000-8000-000000000000/reopen", Json::object());
  EXPECT_EQ(r.ErrorText(), "a reason is required to reopen a period");
  r = admin.Post("/api/v1/periods/" + p + "/reopen", "[1]", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.ErrorText(), "invalid request body");

  r = admin.PostJSON("/api/v1/periods/" + p + "/reopen", {{"reason", "late timesheet from the depot"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json({{"status", "reopened"}}));
  auto row = MustExec(*pool_, "SELECT status, locked_by IS NOT NULL, locked_at::text FROM periods WHERE id = $1", p);
  // Back to approved, with locked_by and locked_at kept.
  EXPECT_STREQ(row[0][0].c_str(), "approved");
  EXPECT_TRUE(row[0][1].as<bool>());
  EXPECT_EQ(row[0][2].c_str(), lockedBy);
  // Every day of the range is unlocked with its lock owner cleared. The February 28 day stays
  // locked by the other period ('true|false').
  EXPECT_EQ(Days(p), (std::vector<std::string>{"E1|2026-02-28|true|false", "E1|2026-03-01|false|null",
                                               "E1|2026-03-02|false|null", "E2|2026-03-09|false|null",
                                               "E2|2026-03-14|false|null"}));
  auto batch = [&](const std::string& id) {
    return std::string(MustExec(*pool_, "SELECT status FROM export_batches WHERE id = $1", id)[0][0].c_str());
  };
  EXPECT_EQ(batch(old), "superseded");
  // The current batch becomes superseded_pending, while the other period's current batch stays.
  EXPECT_EQ(batch(current), "superseded_pending");
  EXPECT_EQ(batch(otherCurrent), "current");
  // Each stored day of the range, including the stub, is queued. A new request starts at 1 of 0,
  // and the existing 4 of 4 becomes 5 of 4. Days without rows get no request.
  EXPECT_EQ(Queue(), (std::vector<std::string>{"E1|2026-03-01|1|0", "E1|2026-03-02|5|4", "E2|2026-03-09|1|0",
                                               "E2|2026-03-14|1|0"}));
  // Reopen records the previous status and no new values.
  EXPECT_EQ(Audit(p).back(), "period.reopen|late timesheet from the depot|{\"status\": \"exported\"}|");

  // Reopening an approved period is refused.
  r = admin.PostJSON("/api/v1/periods/" + p + "/reopen", {{"reason", "again"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "only a locked or exported period can be reopened (this one is approved)");

  // The transition endpoint's "approved_from_locked" is the same operation,
  // reason rule included.
  ASSERT_EQ(admin.PostJSON("/api/v1/periods/" + p + "/lock", Json::object()).status, 200);
  r = Transition(admin, p, {{"to", "approved_from_locked"}});
  EXPECT_EQ(r.ErrorText(), "a reason is required to reopen a period");
  r = Transition(admin, p, {{"to", "approved_from_locked"}, {"reason", "second look"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), Json({{"status", "approved_from_locked"}}));
  EXPECT_EQ(Status(p), "approved");
  EXPECT_EQ(Audit(p).back(), "period.reopen|second look|{\"status\": \"locked\"}|");
  // Each request's dirty_seq is one higher than after the first reopen.
  EXPECT_EQ(Queue(), (std::vector<std::string>{"E1|2026-03-01|2|0", "E1|2026-03-02|6|4", "E2|2026-03-09|2|0",
                                               "E2|2026-03-14|2|0"}));
}

TEST_F(PeriodRoutesTest, UnknownPeriodIsTheGenericServerError) {
  HttpClient admin = api_->Admin();
  const std::string unknown = "/api/v1/periods/7f1c2a55-0000-4000-8000-000000000000";
  // Every write route on a well-formed unknown id answers 500 with the generic text.
  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {unknown + "/transition", {{"to", "review"}}},
           {unknown + "/transition", {{"to", "locked"}}},
           {unknown + "/transition", {{"to", "approved_from_locked"}, {"reason", "x"}}},
           {unknown + "/lock", Json::object()},
           {unknown + "/reopen", {{"reason", "x"}}},
       }) {
    auto r = admin.PostJSON(path, body);
    EXPECT_EQ(r.status, 500) << path << " " << body.dump();
    EXPECT_EQ(r.ErrorText(), kServerError) << path;
  }
  // "12345" is not a valid id, so each route answers 400 "invalid id" before the body matters.
  for (const std::string path : {"/transition", "/lock", "/reopen"}) {
    auto r = admin.PostJSON("/api/v1/periods/12345" + path, {{"to", "review"}, {"reason", "x"}});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.ErrorText(), "invalid id") << path;
  }
  // A body that is not JSON is reported before the unknown period is looked up.
  auto r = admin.Post("/api/v1/periods/7f1c2a55-0000-4000-8000-000000000000/transition", "nope",
                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.ErrorText(), "invalid request body");
}

}  // namespace
}  // namespace kestrelon::period
