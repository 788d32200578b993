// The unmapped punch queue over real HTTP on the assembled API: grouping and
// figures, one group's punches, the recalculation preview, mapping a group
// (compiled at once into punch events and queued days, which the worker then
// builds), bulk mapping, ignore and restore; and the quick mapping from a
// device page (released for the worker's next compile run).
#include <gtest/gtest.h>

#include "attendance/worker/worker.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::clock {
namespace {

using kestrelon::testing::At;
using kestrelon::testing::HttpClient;
using kestrelon::testing::HttpResponse;
using kestrelon::testing::MustExec;

// The server and the worker both use this zone. Jamaica is UTC−5 all year, so 02:00 UTC is 21:00
// of the previous site day.
constexpr char kSite[] = "America/Jamaica";

// Folds status and error text into one string such as "400 employee not found", so each refusal is
// checked with a single comparison.
std::string Answer(const HttpResponse& r) { return std::to_string(r.status) + " " + r.ErrorText(); }

class UnmappedRoutes : public ::testing::Test {
 protected:
  // One server on one fresh database serves every test in the suite. It is created here and
  // deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    api_ = new kestrelon::testing::ApiServer(
        kestrelon::testing::OpenPool(kestrelon::testing::FreshDatabase("clock_unmapped_routes")),
        kestrelon::testing::ApiTestConfig(), *Zone::Load(kSite));
    admin_ = new HttpClient(api_->Admin());
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete api_;
  }
  void SetUp() override {
    // CASCADE also empties the tables that reference these through foreign keys. Triggers and
    // functions survive the truncate, so a test that adds one must drop it itself.
    MustExec(Pool(),
             "TRUNCATE devices, audit_events, attendance_days, attendance_recalc_requests, periods, employees, "
             "departments CASCADE");
    // Every test gets two devices, one department and one employee, with new ids each time.
    gate_ = kestrelon::testing::InsertDevice(Pool(), "Gate");
    back_ = kestrelon::testing::InsertDevice(Pool(), "Back door");
    dept_ = kestrelon::testing::InsertDepartment(Pool(), "OPS");
    ann_ = kestrelon::testing::InsertEmployee(Pool(), dept_, "E1");
  }

  static db::Pool& Pool() { return api_->pool(); }
  static HttpClient& Admin() { return *admin_; }

  // A raw punch in the given compilation state.
  int64_t Punch(const std::string& device, const std::string& code, std::string_view at,
                const std::string& state = "unmapped", int type = 0) {
    // The seed helper inserts the punch, and the UPDATE then overwrites its state row's status.
    // This lets a punch start in any state. In the compile tests, type 1 becomes an "out" event.
    const int64_t id = kestrelon::testing::InsertRawPunch(Pool(), device, code, At(at), type);
    MustExec(Pool(), "UPDATE clock_raw_punch_state SET compilation_status = $2 WHERE raw_punch_id = $1", id, state);
    return id;
  }
  std::string State(int64_t id) {
    // The result is the status alone, or "status/reason" when error_reason is set. '/' joined to
    // NULL gives NULL, and COALESCE turns that into an empty string. For example the result is
    // "ignored/visitor badge" but just "pending".
    return MustExec(Pool(),
                    "SELECT compilation_status || COALESCE('/' || error_reason, '') FROM clock_raw_punch_state "
                    "WHERE raw_punch_id = $1",
                    id)[0][0]
        .c_str();
  }
  int64_t Count(const std::string& sql) { return MustExec(Pool(), sql)[0][0].as<int64_t>(); }
  void Period(const std::string& from, const std::string& to, const std::string& status) {
    // The period's name is built from its two bounds.
    MustExec(Pool(), "INSERT INTO periods (name, start_date, end_date, status) VALUES ($1, $2, $3, $4)",
             from + ".." + to, from, to, status);
  }
  std::string Fingerprint() {
    // Puts every mapping row, every state row (each in id order) and the audit row count into one
    // string. An equal fingerprint before and after a request shows it wrote no mapping, changed
    // no state and logged nothing.
    return MustExec(Pool(),
                    "SELECT concat_ws('|', (SELECT string_agg(m::text, ';' ORDER BY m.id) FROM device_user_mappings m), "
                    "(SELECT string_agg(s::text, ';' ORDER BY s.raw_punch_id) FROM clock_raw_punch_state s), "
                    "(SELECT count(*) FROM audit_events))")[0][0]
        .c_str();
  }
  // "code@device:count" per group, in order.
  static std::vector<std::string> Groups(const Json& groups) {
    std::vector<std::string> out;
    // An empty queue sends groups as JSON null, which this returns as an empty list.
    if (!groups.is_array()) return out;
    for (const auto& g : groups) {
      out.push_back(g["clock_user_code"].get<std::string>() + "@" + g["device_name"].get<std::string>() + ":" +
                    std::to_string(g["punch_count"].get<int>()));
    }
    return out;
  }

  static inline kestrelon::testing::ApiServer* api_ = nullptr;
  static inline HttpClient* admin_ = nullptr;
  std::string gate_, back_, dept_, ann_;
};

// On an empty queue every figure is zero, groups is null rather than an empty array, and the
// punches route answers with a bare null.
TEST_F(UnmappedRoutes, AnEmptyQueue) {
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/stats").body,
            R"({"unmapped_users":0,"unmapped_punches":0,"oldest_age_hours":0,"blocked_periods":0})");
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped").body,
            R"({"groups":null,"unmapped_users":0,"unmapped_punches":0,"oldest_age_hours":0,"blocked_periods":0})");
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77").body, "null");
}

TEST_F(UnmappedRoutes, GroupsAndFigures) {
  Punch(gate_, "77", "2026-03-03T13:00:00Z");
  Punch(gate_, "77", "2026-03-05T22:00:00Z");
  Punch(gate_, "77", "2026-03-04T13:00:00Z");
  Punch(back_, "77", "2026-03-06T13:00:00Z");
  Punch(gate_, "88", "2026-02-10T13:00:00Z", "ignored");
  Punch(gate_, "88", "2026-02-11T13:00:00Z", "ignored");
  Punch(gate_, "99", "2026-03-07T13:00:00Z", "pending");
  Punch(gate_, "55", "2026-03-07T13:00:00Z", "compiled");
  // The inventory row gives code 77 a name on the gate only. That is why the back door group has
  // no name_on_clock key.
  MustExec(Pool(),
           "INSERT INTO device_user_inventory (device_id, clock_user_code, name_on_clock, last_seen_at) "
           "VALUES ($1, '77', 'Visitor', now())",
           gate_);
  Period("2026-03-01", "2026-03-15", "open");    // holds unmapped punches
  Period("2026-02-01", "2026-02-28", "review");  // holds only ignored ones
  Period("2026-04-01", "2026-04-15", "open");    // holds none

  HttpResponse r = Admin().Get("/api/v1/punches/unmapped");
  ASSERT_EQ(r.status, 200) << r.body;
  Json q = r.JSON();
  // Groups are keyed by code and device and hold only unmapped punches. So codes 88 (ignored), 99
  // (pending) and 55 (compiled) are left out.
  EXPECT_EQ(Groups(q["groups"]), (std::vector<std::string>{"77@Back door:1", "77@Gate:3"}));
  const Json& g = q["groups"][1];
  EXPECT_EQ(g["name_on_clock"], "Visitor");
  EXPECT_EQ(g["device_id"], gate_);
  // First and last seen are the smallest and largest record times, not insertion order: the punch
  // on the 5th was inserted before the one on the 4th.
  EXPECT_EQ(g["first_seen"], "2026-03-03T13:00:00Z");
  EXPECT_EQ(g["last_seen"], "2026-03-05T22:00:00Z");
  EXPECT_FALSE(q["groups"][0].contains("name_on_clock"));
  // unmapped_users counts code and device groups, so code 77 on two devices counts as 2.
  EXPECT_EQ(q["unmapped_users"], 2);
  EXPECT_EQ(q["unmapped_punches"], 4);
  // The server works out the age with its own clock at request time, so a gap of one hour is
  // allowed for crossing an hour boundary.
  const int64_t age = std::chrono::duration_cast<std::chrono::hours>(SystemNow() - At("2026-03-03T13:00:00Z")).count();
  EXPECT_NEAR(q["oldest_age_hours"].get<int64_t>(), age, 1);
  // Only the open March period holds an unmapped punch.
  EXPECT_EQ(q["blocked_periods"], 1);

  Json s = Admin().Get("/api/v1/punches/unmapped/stats").JSON();
  EXPECT_EQ(s["unmapped_users"], 2);
  EXPECT_EQ(s["unmapped_punches"], 4);
  EXPECT_EQ(s["oldest_age_hours"], q["oldest_age_hours"]);
  EXPECT_EQ(s["blocked_periods"], 1);

  // The selector: any letter case with blanks in the unpaged list; only the
  // exact word in the statistics and the paged list.
  q = Admin().Get("/api/v1/punches/unmapped?status=%20Ignored%20").JSON();
  // In the unpaged list, the padded and capitalised "Ignored" is trimmed and case-folded, so it
  // selects the ignored groups.
  EXPECT_EQ(Groups(q["groups"]), (std::vector<std::string>{"88@Gate:2"}));
  EXPECT_EQ(q["blocked_periods"], 1) << "blocked periods always count unmapped punches";
  // The statistics take only the exact word. "Ignored " falls back to unmapped and gives 4, while
  // "ignored" gives the two ignored punches.
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/stats?status=Ignored%20").JSON()["unmapped_punches"], 4);
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/stats?status=ignored").JSON()["unmapped_punches"], 2);
  Json paged = Admin().Get("/api/v1/punches/unmapped?page=1&status=Ignored").JSON();
  // The paged list also needs the exact word, so "Ignored" gives the two unmapped groups.
  EXPECT_EQ(paged["total"], 2) << "treated as unmapped";

  // The paged groups: filter, sort, search and the composite id.
  paged = Admin().Get("/api/v1/punches/unmapped?page=1&sort=count&dir=desc").JSON();
  // Sorting by count descending puts the gate group with three punches first.
  ASSERT_EQ(paged["items"].size(), 2u);
  const Json& first = paged["items"][0];
  // The row id joins the code and the device id with two underscores.
  EXPECT_EQ(first["id"], "77__" + gate_);
  EXPECT_EQ(first["punch_count"], 3);
  EXPECT_EQ(first["name_on_clock"], "Visitor");
  EXPECT_EQ(first["device_id"], gate_);
  // The device filter options are the names of the devices that have groups, in alphabetical
  // order.
  EXPECT_EQ(paged["options"]["device"], (Json{"Back door", "Gate"}));
  // filter_device matches the device name, not its id.
  paged = Admin().Get("/api/v1/punches/unmapped?page=1&filter_device=Back%20door").JSON();
  EXPECT_EQ(paged["total"], 1);
  // The search matches name_on_clock regardless of case, so "visit" finds "Visitor", which only
  // the gate group has.
  paged = Admin().Get("/api/v1/punches/unmapped?page=1&search=visit").JSON();
  EXPECT_EQ(paged["total"], 1);
  EXPECT_EQ(paged["items"][0]["device_name"], "Gate");
}

TEST_F(UnmappedRoutes, BlockedPeriodsUseTheSiteDate) {
  // 03:00 UTC on 1 March is 22:00 on 28 February at the site.
  Punch(gate_, "77", "2026-03-01T03:00:00Z");
  // The February period counts because the punch falls on its last day at the site. The March
  // period holds the punch's UTC date but not its site date. The locked January period holds
  // nothing.
  Period("2026-02-01", "2026-02-28", "open");
  Period("2026-03-01", "2026-03-31", "review");
  Period("2026-01-01", "2026-01-31", "locked");
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/stats").JSON()["blocked_periods"], 1);
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped").JSON()["blocked_periods"], 1);
  // Once February is locked it is no longer counted as blocked.
  MustExec(Pool(), "UPDATE periods SET status = 'locked' WHERE start_date = '2026-02-01'");
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/stats").JSON()["blocked_periods"], 0);
}

TEST_F(UnmappedRoutes, PunchesOfAGroup) {
  // a and b wait as unmapped on different devices, and c is ignored with a reason.
  const int64_t a = Punch(gate_, "77", "2026-03-03T13:00:00Z");
  const int64_t b = Punch(back_, "77", "2026-03-04T13:00:00Z", "unmapped", 1);
  const int64_t c = Punch(gate_, "77", "2026-03-05T13:00:00Z", "ignored");
  MustExec(Pool(), "UPDATE clock_raw_punch_state SET error_reason = 'visitor' WHERE raw_punch_id = $1", c);

  // The code is checked first; a missing code is refused before any filter is read.
  EXPECT_EQ(Answer(Admin().Get("/api/v1/punches/unmapped/punches")), "400 clock_user_code is required");
  // device_id must parse as a UUID; a name such as "gate" is refused.
  EXPECT_EQ(Answer(Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77&device_id=gate")),
            "400 invalid device id");

  // By default the route lists unmapped punches of the code on every device, newest first. So b
  // (on the 4th) comes before a (on the 3rd), and the ignored c is left out.
  Json list = Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77").JSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[0]["device_name"], "Back door");
  EXPECT_EQ(list[0]["punch_type"], 1);
  EXPECT_EQ(list[0]["compilation_status"], "unmapped");
  // error_reason is left out of the JSON when it is NULL.
  EXPECT_FALSE(list[0].contains("error_reason"));
  EXPECT_EQ(list[1]["id"], a);

  list = Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77&device_id=" + gate_).JSON();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], a);

  // Unlike the statistics, this route accepts the status word in any letter case.
  list = Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77&status=IGNORED").JSON();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["error_reason"], "visitor");

  // The paged search also matches the device name, so "back" finds b.
  Json paged = Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77&page=1&search=back").JSON();
  EXPECT_EQ(paged["total"], 1);
  EXPECT_EQ(paged["items"][0]["id"], b);
  paged = Admin().Get("/api/v1/punches/unmapped/punches?clock_user_code=77&page=1&status=ignored").JSON();
  EXPECT_EQ(paged["total"], 1);
  EXPECT_EQ(paged["items"][0]["error_reason"], "visitor");
}

// The preview counts the distinct site dates of the code's unmapped and pending punches. 13:00 UTC
// on the 3rd and 02:00 UTC on the 4th both fall on the 3rd, and the pending punch falls on the
// 4th. Ignored and compiled punches are skipped, which gives 2.
TEST_F(UnmappedRoutes, PreviewCountsSiteDatesOfWaitingPunches) {
  Punch(gate_, "77", "2026-03-03T13:00:00Z");
  Punch(gate_, "77", "2026-03-04T02:00:00Z");             // 3 March at the site
  Punch(back_, "77", "2026-03-04T13:00:00Z", "pending");  // 4 March
  Punch(gate_, "77", "2026-03-06T13:00:00Z", "ignored");
  Punch(gate_, "77", "2026-03-07T13:00:00Z", "compiled");
  EXPECT_EQ(Admin().PostJSON("/api/v1/punches/unmapped/preview-recalc", {{"clock_user_code", "77"}}).body,
            R"({"days_count":2})");
  // With the gate named, only its two unmapped punches count, and both fall on the 3rd. The
  // pending punch is on the back door.
  EXPECT_EQ(Admin()
                .PostJSON("/api/v1/punches/unmapped/preview-recalc", {{"clock_user_code", "77"}, {"device_id", gate_}})
                .body,
            R"({"days_count":1})");
  // A body without a code gets the generic "invalid request body" message here, not the "is
  // required" message the map route gives.
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/preview-recalc", {{"device_id", "x"}})),
            "400 invalid request body");
}

TEST_F(UnmappedRoutes, MappingCompilesAtOnceAndTheWorkerBuildsTheDays) {
  // Code 77's first punch is on 3 March at the site (02:00 UTC on the 4th is still the 3rd).
  const int64_t p1 = Punch(gate_, "77", "2026-03-04T02:00:00Z", "unmapped", 0);
  const int64_t p2 = Punch(gate_, "77", "2026-03-04T13:00:00Z", "unmapped", 0);
  const int64_t p3 = Punch(back_, "77", "2026-03-04T22:00:00Z", "unmapped", 1);
  const int64_t other = Punch(gate_, "88", "2026-03-04T13:00:00Z", "unmapped");
  // Before mapping, the code's waiting punches fall on two site dates, the 3rd and the 4th.
  EXPECT_EQ(Admin().PostJSON("/api/v1/punches/unmapped/preview-recalc", {{"clock_user_code", "77"}}).body,
            R"({"days_count":2})");

  // The padded code is trimmed. With no device_id the mapping covers every device, and with no
  // valid_from it starts on the site date of the code's first punch.
  HttpResponse r =
      Admin().PostJSON("/api/v1/punches/unmapped/map", {{"clock_user_code", " 77 "}, {"employee_id", ann_}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The count covers code 77's three punches; code 88's punch is untouched.
  EXPECT_EQ(r.body, R"({"status":"ok","compiled_count":3})");

  // The mapping starts on the 3rd, the site date of p1 at 02:00 UTC on the 4th. Its end is open
  // and it records who created it.
  auto m = MustExec(Pool(), "SELECT device_id, valid_from::text, valid_to, created_by IS NOT NULL FROM device_user_mappings");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m[0][0].is_null());
  EXPECT_EQ(m[0][1].as<std::string>(), "2026-03-03");
  EXPECT_TRUE(m[0][2].is_null());
  EXPECT_TRUE(m[0][3].as<bool>());
  for (int64_t id : {p1, p2, p3}) EXPECT_EQ(State(id), "compiled");
  EXPECT_EQ(State(other), "unmapped");
  auto events = MustExec(Pool(),
                         "SELECT raw_punch_id, direction, source, employee_id::text FROM punch_events ORDER BY raw_punch_id");
  // There is one event per compiled punch. Ordered by raw id, p3 comes last, and its type 1 makes
  // it "out".
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2][1].as<std::string>(), "out");
  EXPECT_EQ(events[0][2].as<std::string>(), "clock");
  EXPECT_EQ(events[0][3].as<std::string>(), ann_);
  // Two days are queued: the 3rd for p1, and the 4th for p2 and p3. The 4th, which got two
  // punches, reads dirty_seq 2.
  auto days = MustExec(Pool(),
                       "SELECT work_date::text, dirty_seq FROM attendance_recalc_requests WHERE employee_id = $1 "
                       "ORDER BY work_date",
                       ann_);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0][0].as<std::string>(), "2026-03-03");
  EXPECT_EQ(days[1][0].as<std::string>(), "2026-03-04");
  EXPECT_EQ(days[1][1].as<int>(), 2);

  auto ev = MustExec(Pool(),
                     "SELECT entity_type, entity_id, new_values::text FROM audit_events "
                     "WHERE action = 'unmapped_punch.resolve_map'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0].as<std::string>(), "device_user_mapping");
  EXPECT_EQ(ev[0][1].as<std::string>(), "77");
  // The expected text follows jsonb's rendering: shorter keys come first, with a space after each
  // colon and comma. The comparison depends on that key order.
  EXPECT_EQ(ev[0][2].as<std::string>(),
            R"({"device_id": null, "valid_from": "2026-03-03", "employee_id": ")" + ann_ +
                R"(", "punches_queued": 3, "clock_user_code": "77"})");

  // The queued days become attendance days.
  attendance::Worker(api_->router().pool, attendance::Engine(), *Zone::Load(kSite)).processPendingRequests();
  // processPendingRequests, run once with the server's pool and the same site zone, turns both
  // queued days into attendance days.
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_days WHERE employee_id = '" + ann_ + "'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq"), 0);
  // Only code 88's punch is left waiting.
  EXPECT_EQ(Admin().Get("/api/v1/punches/unmapped/stats").JSON()["unmapped_punches"], 1);
}

TEST_F(UnmappedRoutes, ReleasedPunchesOutsideTheMappingReturnToTheQueue) {
  const int64_t early = Punch(gate_, "77", "2026-03-01T13:00:00Z");
  const int64_t late = Punch(gate_, "77", "2026-03-12T13:00:00Z");
  const int64_t after = Punch(gate_, "77", "2026-03-25T13:00:00Z");
  // valid_from is 12:00 at UTC−5 on the 10th, which is the 10th at the site. valid_to is 00:00 UTC
  // on the 20th, which is 19:00 on the 19th at the site, so the mapping runs from the 10th to the
  // 19th. Punches on the 1st and the 25th fall outside it.
  HttpResponse r = Admin().PostJSON("/api/v1/punches/unmapped/map", {{"clock_user_code", "77"},
                                                                    {"employee_id", ann_},
                                                                    {"valid_from", "2026-03-10T12:00:00-05:00"},
                                                                    {"valid_to", "2026-03-20T00:00:00Z"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","compiled_count":3})") << "punches decided unmapped again count too";
  // Punches outside the window return to unmapped; only the one on the 12th is compiled.
  EXPECT_EQ(State(early), "unmapped");
  EXPECT_EQ(State(late), "compiled");
  EXPECT_EQ(State(after), "unmapped");
  auto m = MustExec(Pool(), "SELECT valid_from::text, valid_to::text FROM device_user_mappings");
  EXPECT_EQ(m[0][0].as<std::string>(), "2026-03-10");
  EXPECT_EQ(m[0][1].as<std::string>(), "2026-03-19") << "19:00 on the 19th at the site";
}

TEST_F(UnmappedRoutes, ANewMappingEndsThePreviousOneOfTheSameScope) {
  const std::string bob = kestrelon::testing::InsertEmployee(Pool(), dept_, "E2");
  // Bob holds code 77 three times: on any device from January, on the gate from January, and on
  // any device from April.
  const std::string anyDevice = kestrelon::testing::InsertMapping(Pool(), "77", bob, std::nullopt, "2026-01-01");
  const std::string onGate = kestrelon::testing::InsertMapping(Pool(), "77", bob, gate_, "2026-01-01");
  const std::string later = kestrelon::testing::InsertMapping(Pool(), "77", bob, std::nullopt, "2026-04-01");
  const int64_t before = Punch(back_, "77", "2026-03-05T13:00:00Z", "pending");

  // Ann's mapping starts at 05:00 UTC on the 10th, which is midnight of the 10th at the site.
  // Bob's open any-device mapping, which started earlier, is ended on the 9th, the day before.
  ASSERT_EQ(Admin()
                .PostJSON("/api/v1/punches/unmapped/map",
                          {{"clock_user_code", "77"}, {"employee_id", ann_}, {"valid_from", "2026-03-10T05:00:00Z"}})
                .status,
            200);
  auto ends = MustExec(Pool(), "SELECT id::text, COALESCE(valid_to::text, 'open') FROM device_user_mappings");
  std::map<std::string, std::string> end;
  for (const auto& row : ends) end[row[0].as<std::string>()] = row[1].as<std::string>();
  EXPECT_EQ(end[anyDevice], "2026-03-09");
  EXPECT_EQ(end[onGate], "open") << "another device scope";
  EXPECT_EQ(end[later], "open") << "starts after the new one";
  // The pending punch on the 5th comes before Ann's start, so Bob's shortened mapping still covers
  // it and the event goes to Bob.
  EXPECT_EQ(State(before), "compiled") << "a pending punch of the code compiled with the batch";
  EXPECT_EQ(MustExec(Pool(), "SELECT employee_id::text FROM punch_events")[0][0].as<std::string>(), bob);
}

TEST_F(UnmappedRoutes, MappingRefusals) {
  Punch(gate_, "77", "2026-03-03T13:00:00Z");
  const std::string before = Fingerprint();
  struct Case {
    Json body;
    std::string want;
  } cases[] = {
      {{{"clock_user_code", "  "}, {"employee_id", ann_}}, "400 clock_user_code is required"},
      {{{"clock_user_code", "77"}}, "400 employee_id is required"},
      {{{"clock_user_code", "77"}, {"employee_id", "00000000-0000-0000-0000-000000000000"}},
       "400 employee_id is required"},
      {{{"clock_user_code", "77"}, {"employee_id", "6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f"}}, "400 employee not found"},
      {{{"clock_user_code", "77"},
        {"employee_id", ann_},
        {"valid_from", "2026-03-10T12:00:00Z"},
        {"valid_to", "2026-03-09T12:00:00Z"}},
       "400 valid_to cannot be before valid_from"},
      {{{"clock_user_code", "77"}, {"employee_id", ann_}, {"valid_from", "2026-03-10"}}, "400 invalid request body"},
      {{{"clock_user_code", "77"}, {"employee_id", "ann"}}, "400 invalid request body"},
      {{{"clock_user_code", 77}, {"employee_id", ann_}}, "400 invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/map", c.body)), c.want);
  }
  EXPECT_EQ(Fingerprint(), before) << "a refused mapping leaves nothing behind";
}

TEST_F(UnmappedRoutes, QuickMappingFromADeviceReleasesTheCodeForTheWorker) {
  const std::string bob = kestrelon::testing::InsertEmployee(Pool(), dept_, "E2");
  // Bob holds code 77 on the gate only; the quick mapping is for every device.
  const std::string bobsGate = kestrelon::testing::InsertMapping(Pool(), "77", bob, gate_, "2026-01-01");
  const int64_t onGate = Punch(gate_, "77", "2026-03-03T13:00:00Z");
  const int64_t onBack = Punch(back_, "77", "2025-11-04T13:00:00Z", "unmapped", 1);
  const int64_t set_aside = Punch(back_, "77", "2026-03-05T13:00:00Z", "ignored");
  const int64_t other = Punch(back_, "88", "2026-03-04T13:00:00Z");
  // The two waiting punches get an error reason, so the release can be seen clearing it.
  MustExec(Pool(), "UPDATE clock_raw_punch_state SET error_reason = 'no mapping' WHERE raw_punch_id IN ($1, $2)",
           onGate, onBack);

  // The device in the path is not read: a UUID of no device maps the same.
  HttpResponse r = Admin().PostJSON("/api/v1/devices/6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f/mappings",
                                    {{"clock_user_code", " 77 "}, {"employee_id", ann_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"mapped"})");

  // The new mapping is looked up by employee and by its any-device scope.
  auto m = MustExec(Pool(),
                    "SELECT clock_user_code, valid_from::text, valid_to, created_by IS NOT NULL FROM device_user_mappings "
                    "WHERE employee_id = $1 AND device_id IS NULL",
                    ann_);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][0].as<std::string>(), "77") << "mapped trimmed";
  EXPECT_EQ(m[0][1].as<std::string>(), "1970-01-01") << "the code's first any-device mapping covers its past";
  EXPECT_TRUE(m[0][2].is_null());
  EXPECT_TRUE(m[0][3].as<bool>());
  EXPECT_TRUE(MustExec(Pool(), "SELECT valid_to FROM device_user_mappings WHERE id = $1", bobsGate)[0][0].is_null())
      << "a device-specific mapping is another scope";

  // Released, not compiled: the worker compiles them on its next run.
  EXPECT_EQ(State(onGate), "pending");
  // "pending" with no reason shown means the release both set pending and cleared error_reason.
  // The back door punch from November is released too, because the mapping starts at the epoch.
  // The ignored punch and code 88 are untouched.
  EXPECT_EQ(State(onBack), "pending");
  EXPECT_EQ(State(set_aside), "ignored");
  EXPECT_EQ(State(other), "unmapped");
  // Releasing compiles nothing; no event exists until the worker runs.
  EXPECT_EQ(Count("SELECT count(*) FROM punch_events"), 0);
  auto ev = MustExec(Pool(),
                     "SELECT entity_type, entity_id, new_values::text FROM audit_events "
                     "WHERE action = 'device.mapping.create'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0].as<std::string>(), "device_user_mapping");
  EXPECT_EQ(ev[0][1].as<std::string>(), "77");
  // The quick mapping's audit values have no device_id key, unlike the map route's.
  EXPECT_EQ(ev[0][2].as<std::string>(),
            R"({"valid_from": "1970-01-01", "employee_id": ")" + ann_ + R"(", "clock_user_code": "77"})");

  // Mapping it to the same employee again changes nothing.
  const std::string mapped = Fingerprint();
  // This time the gate's id is in the path. The fingerprint, including the audit count, stays the
  // same, so the repeat wrote no mapping and no audit row.
  EXPECT_EQ(Admin()
                .PostJSON("/api/v1/devices/" + gate_ + "/mappings", {{"clock_user_code", "77"}, {"employee_id", ann_}})
                .body,
            R"({"status":"mapped"})");
  EXPECT_EQ(Fingerprint(), mapped);

  // The worker's round: the gate punch stays with Bob's device mapping, the
  // back door's goes to Ann.
  attendance::Worker(api_->router().pool, attendance::Engine(), *Zone::Load(kSite)).Tick();
  // The gate punch goes to Bob's gate-only mapping rather than Ann's any-device one. The back door
  // punch goes to Ann, and its type 1 makes it "out".
  EXPECT_EQ(State(onGate), "compiled");
  EXPECT_EQ(State(onBack), "compiled");
  auto owners = MustExec(Pool(), "SELECT raw_punch_id, employee_id::text, direction FROM punch_events ORDER BY raw_punch_id");
  ASSERT_EQ(owners.size(), 2u);
  // onGate was inserted first, so its lower id puts it in the first row.
  EXPECT_EQ(owners[0][0].as<int64_t>(), onGate);
  EXPECT_EQ(owners[0][1].as<std::string>(), bob);
  EXPECT_EQ(owners[1][1].as<std::string>(), ann_);
  EXPECT_EQ(owners[1][2].as<std::string>(), "out");
}

TEST_F(UnmappedRoutes, QuickMappingRefusals) {
  Punch(gate_, "77", "2026-03-03T13:00:00Z");
  const std::string path = "/api/v1/devices/" + gate_ + "/mappings";
  // Administrators only: a manager with every permission key is refused.
  HttpClient manager = api_->Manager({dept_});
  // The refusals below differ from the map route's. A blank code reads "clock user code is
  // required" with spaces, and a missing employee gives 404 "not found" instead of 400 "required".
  const std::string before = Fingerprint();
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"[", "400 invalid request body"},
      {R"({"clock_user_code": 77, "employee_id": ")" + ann_ + R"("})", "400 invalid request body"},
      {R"({"clock_user_code": "77", "employee_id": "ann"})", "400 invalid request body"},
      {R"({"clock_user_code": "  ", "employee_id": ")" + ann_ + R"("})", "400 clock user code is required"},
      {R"({"employee_id": ")" + ann_ + R"("})", "400 clock user code is required"},
      {R"({"clock_user_code": "77"})", "404 employee not found"},
      {R"({"clock_user_code": "77", "employee_id": "6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f"})",
       "404 employee not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Bodies are sent as raw text with a JSON content type, so a malformed body such as "[" can be
    // posted.
    EXPECT_EQ(Answer(Admin().Post(path, c.body, {{"Content-Type", "application/json"}})), c.want);
  }
  // The manager is refused with 403 even with a valid body.
  EXPECT_EQ(Answer(manager.PostJSON(path, {{"clock_user_code", "77"}, {"employee_id", ann_}})), "403 forbidden");
  EXPECT_EQ(Fingerprint(), before) << "a refused mapping leaves nothing behind";
}

TEST_F(UnmappedRoutes, QuickMappingWithAFailedAuditWriteLeavesNothing) {
  const int64_t p = Punch(gate_, "77", "2026-03-03T13:00:00Z");
  const std::string before = Fingerprint();
  MustExec(Pool(),
           "CREATE OR REPLACE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'audit refused'; END$$");
  // A trigger that raises on every audit insert makes the final write of the quick mapping fail.
  MustExec(Pool(), "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  HttpResponse r =
      Admin().PostJSON("/api/v1/devices/" + gate_ + "/mappings", {{"clock_user_code", "77"}, {"employee_id", ann_}});
  // The trigger is dropped straight after the request. The suite shares one database, and
  // truncating does not remove triggers.
  MustExec(Pool(), "DROP TRIGGER refuse_audit ON audit_events");
  // The client gets a generic 500 message without the database's text.
  EXPECT_EQ(Answer(r), "500 something went wrong; please try again");
  // The mapping and the release are undone along with the failed audit write, so the punch still
  // waits as unmapped.
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_EQ(State(p), "unmapped");
}

TEST_F(UnmappedRoutes, BulkMapping) {
  Punch(gate_, "77", "2026-03-03T13:00:00Z");
  Punch(back_, "78", "2026-03-03T14:00:00Z");
  Punch(gate_, "79", "2026-03-03T15:00:00Z");
  // An empty items array has its own message; items that is not an array fails to decode.
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/bulk-map", {{"items", Json::array()}, {"employee_id", ann_}})),
            "400 no items to map");
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/bulk-map", {{"items", "77"}, {"employee_id", ann_}})),
            "400 invalid request body");

  // The three items are: 77 on the gate only, 78 with its end before its start, and 79.
  HttpResponse r = Admin().PostJSON(
      "/api/v1/punches/unmapped/bulk-map",
      {{"items",
        {{{"clock_user_code", "77"}, {"device_id", gate_}},
         {{"clock_user_code", "78"}, {"valid_from", "2026-03-10T12:00:00Z"}, {"valid_to", "2026-03-09T12:00:00Z"}},
         {{"clock_user_code", "79"}}}},
       {"employee_id", ann_}});
  // Items are handled in order. The failure at the second item answers with the error alone, while
  // the first item's mapping is kept and 79 is never mapped.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"valid_to cannot be before valid_from"})") << "no count";
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings"), 1) << "the first item stays mapped";
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings WHERE device_id IS NOT NULL"), 1);

  r = Admin().PostJSON("/api/v1/punches/unmapped/bulk-map",
                       {{"items", {{{"clock_user_code", "78"}}, {{"clock_user_code", "79"}}}}, {"employee_id", ann_}});
  // Retrying 78 and 79 compiles their two punches. With the 77 punch compiled by the first call,
  // that makes three events.
  EXPECT_EQ(r.body, R"({"status":"ok","compiled_count":2})");
  EXPECT_EQ(Count("SELECT count(*) FROM punch_events"), 3);
}

TEST_F(UnmappedRoutes, IgnoreAndRestore) {
  const int64_t a = Punch(gate_, "77", "2026-03-03T13:00:00Z");
  const int64_t b = Punch(back_, "77", "2026-03-04T13:00:00Z");
  const int64_t waiting = Punch(gate_, "77", "2026-03-05T13:00:00Z", "pending");
  const std::string before = Fingerprint();
  // An empty or absent reason gets "reason is required". A reason of only blanks gets a different
  // message, so the two cases are checked separately.
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/ignore", {{"clock_user_code", "77"}, {"reason", ""}})),
            "400 reason is required");
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/ignore", {{"clock_user_code", "77"}})),
            "400 reason is required");
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/ignore", {{"clock_user_code", "77"}, {"reason", "   "}})),
            "400 a reason is required to ignore punches");
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/ignore", {{"clock_user_code", " "}, {"reason", "x"}})),
            "400 clock_user_code is required");
  EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/punches/unmapped/restore", {{"clock_user_code", ""}})),
            "400 clock_user_code is required");
  // This is posted without a JSON content type; the malformed body "[" is still refused as an
  // invalid body.
  EXPECT_EQ(Answer(Admin().Post("/api/v1/punches/unmapped/restore", "[")), "400 invalid request body");
  // None of these refusals changed any mapping, state or audit row.
  EXPECT_EQ(Fingerprint(), before);

  // Only the named device's waiting punches are set aside.
  EXPECT_EQ(Admin()
                .PostJSON("/api/v1/punches/unmapped/ignore",
                          {{"clock_user_code", "77"}, {"device_id", gate_}, {"reason", " visitor badge "}})
                .body,
            R"({"status":"ok"})");
  // Only the gate's unmapped punch is ignored, and its reason is stored trimmed. The back door's
  // unmapped punch stays as it is, and the pending punch on the gate is not touched because it is
  // not unmapped.
  EXPECT_EQ(State(a), "ignored/visitor badge");
  EXPECT_EQ(State(b), "unmapped");
  EXPECT_EQ(State(waiting), "pending");
  auto ev = MustExec(Pool(),
                     "SELECT entity_type, entity_id, reason, new_values::text FROM audit_events "
                     "WHERE action = 'unmapped_punch.ignore'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0].as<std::string>(), "clock_raw_punch");
  EXPECT_EQ(ev[0][1].as<std::string>(), "77");
  EXPECT_EQ(ev[0][2].as<std::string>(), "visitor badge");
  // The audit row uses the code as its entity id, keeps the trimmed reason in its own column and
  // records the device and count.
  EXPECT_EQ(ev[0][3].as<std::string>(), R"({"device_id": ")" + gate_ + R"(", "ignored_count": 1})");

  EXPECT_EQ(Groups(Admin().Get("/api/v1/punches/unmapped?status=ignored").JSON()["groups"]),
            (std::vector<std::string>{"77@Gate:1"}));

  // Restored punches wait as unmapped again, even with a mapping in place.
  kestrelon::testing::InsertMapping(Pool(), "77", ann_, std::nullopt, "2026-01-01");
  // The mapping added just before shows that restoring neither compiles nor releases: restore
  // without a device covers every device and sets the punch back to unmapped.
  EXPECT_EQ(Admin().PostJSON("/api/v1/punches/unmapped/restore", {{"clock_user_code", "77"}}).body,
            R"({"status":"ok"})");
  EXPECT_EQ(State(a), "unmapped");
  // A second restore finds nothing. It still answers ok and writes an audit row with a count of 0.
  EXPECT_EQ(Admin().PostJSON("/api/v1/punches/unmapped/restore", {{"clock_user_code", "77"}}).body,
            R"({"status":"ok"})");
  auto restored = MustExec(Pool(),
                           "SELECT new_values::text FROM audit_events WHERE action = 'unmapped_punch.restore' ORDER BY id");
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0][0].as<std::string>(), R"({"device_id": null, "restored_count": 1})");
  EXPECT_EQ(restored[1][0].as<std::string>(), R"({"device_id": null, "restored_count": 0})");
}

// The manager sends "{}", which an administrator would get 400 for on the POST routes. The 403 on
// every route shows the role is checked before the body is read.
TEST_F(UnmappedRoutes, OnlyAdministrators) {
  HttpClient manager = api_->Manager({dept_});
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/punches/unmapped/stats"},
      {"GET", "/api/v1/punches/unmapped"},
      {"GET", "/api/v1/punches/unmapped/punches?clock_user_code=77"},
      {"POST", "/api/v1/punches/unmapped/preview-recalc"},
      {"POST", "/api/v1/punches/unmapped/map"},
      {"POST", "/api/v1/punches/unmapped/bulk-map"},
      {"POST", "/api/v1/punches/unmapped/ignore"},
      {"POST", "/api/v1/punches/unmapped/restore"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Answer(manager.Do(method, path, "{}", {{"Content-Type", "application/json"}})), "403 forbidden");
  }
}

}  // namespace
}  // namespace kestrelon::clock
