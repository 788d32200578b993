// Clock identities, manual punches, voids and the activity of an employee
// over real HTTP; compilation is the real CompilePending.
#include <gtest/gtest.h>

#include "attendance/worker/worker.h"
#include "clock/compile/compile.h"
#include "employee/fixture.h"

namespace kestrelon::testing {
namespace {

using namespace std::chrono_literals;

// Uses one database for the whole suite, which SetUp truncates before each test. The helpers read
// state straight from SQL rather than through the API.
class IdentityRoutes : public EmployeeApiTest {
 protected:
  static void SetUpTestSuite() { OpenDatabase("employee_identity"); }

  // Runs one compile pass in UTC with a batch of 100. It answers the decided count, which includes
  // punches held as unmapped, as the first test's 1 shows.
  int Compile() { return clock::CompilePending(*pool_, Zone::UTC(), 100, clock::QueueWorkDate).decided; }
  // Answers "status:employee", with the employee part empty while none is set, e.g. "unmapped:" or
  // "compiled:<id>". It reads [0][0], so the raw punch must already have a state row.
  std::string StateOf(int64_t raw) {
    return MustExec(*pool_,
                    "SELECT compilation_status || ':' || COALESCE(employee_id::text, '') FROM clock_raw_punch_state "
                    "WHERE raw_punch_id = $1",
                    raw)[0][0]
        .c_str();
  }
  // Empty when no punch event has been made from the raw punch.
  std::string EventOwner(int64_t raw) {
    auto r = MustExec(*pool_, "SELECT employee_id::text FROM punch_events WHERE raw_punch_id = $1", raw);
    return r.empty() ? "" : r[0][0].c_str();
  }
  HttpResponse Map(const std::string& employee, Json body) {
    return admin().PostJSON("/api/v1/employees/" + employee + "/mappings", body);
  }
  // "valid_from..valid_to" of the employee's mappings of a code (any device
  // unless one is named).
  std::string Chain(const std::string& employee, const std::string& code) {
    std::string out;
    // Rows are ordered by creation, then valid_from, so a handover reads left to right. An open
    // valid_to prints as nothing, e.g. "1970-01-01..".
    for (const auto& row :
         MustExec(*pool_,
                  "SELECT valid_from::text || '..' || COALESCE(valid_to::text, '') FROM device_user_mappings "
                  "WHERE employee_id = $1 AND clock_user_code = $2 ORDER BY created_at, valid_from",
                  employee, code)) {
      out += (out.empty() ? "" : " ") + std::string(row[0].c_str());
    }
    return out;
  }
  // Counts within the current test only, since SetUp truncates audit_events.
  int64_t Audits(const std::string& action) {
    return Count("SELECT count(*) FROM audit_events WHERE action = $1", action);
  }
};

// Follows one code from held, to released and compiled for A, to re-mapped to B, with each punch
// kept by whoever held the code at its time.
TEST_F(IdentityRoutes, MappingChainsReleaseHeldPunchesAndKeepCompiledOnes) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string a = CreateEmployee("EA", dept);
  const std::string b = CreateEmployee("EB", dept);
  const std::string gate = InsertDevice(*pool_, "Gate", 5010, 1);
  // Code 77 has no mapping yet, so the compile pass holds this punch.
  const int64_t old = InsertRawPunch(*pool_, gate, "77", At("2025-03-05T12:00:00Z"));
  EXPECT_EQ(Compile(), 1);
  EXPECT_EQ(StateOf(old), "unmapped:");

  // A code's first mapping starts in 1970 and releases its held punches.
  HttpResponse r = Map(a, {{"clock_user_code", "77"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(Chain(a, "77"), "1970-01-01..");
  // Mapping the code turns the held punch back to pending but leaves it without an employee until
  // the next compile.
  EXPECT_EQ(StateOf(old), "pending:");
  auto ev = MustExec(*pool_,
                     "SELECT entity_type, entity_id, new_values::text FROM audit_events "
                     "WHERE action = 'device.mapping.create'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), "device_user_mapping");
  EXPECT_EQ(std::string(ev[0][1].c_str()), "77");
  // new_values is jsonb text, which PostgreSQL orders shorter keys first: valid_from (10 chars),
  // employee_id (11), clock_user_code (15).
  EXPECT_EQ(std::string(ev[0][2].c_str()),
            R"({"valid_from": "1970-01-01", "employee_id": ")" + a + R"(", "clock_user_code": "77"})");
  EXPECT_EQ(Compile(), 1);
  EXPECT_EQ(StateOf(old), "compiled:" + a);

  // The holder mapping the code again changes nothing and audits nothing.
  EXPECT_EQ(Map(a, {{"clock_user_code", "77"}}).body, R"({"status":"ok"})");
  // A repeat mapping by the same holder leaves the chain as it was and adds no second audit row.
  EXPECT_EQ(Chain(a, "77"), "1970-01-01..");
  EXPECT_EQ(Audits("device.mapping.create"), 1);

  Json items = admin().Get("/api/v1/employees/" + a + "/mappings").JSON();
  ASSERT_EQ(items.size(), 1u);
  // An any-device mapping lists as "All Devices", has no device_id, omits valid_to while open, and
  // gives valid_from as a UTC midnight timestamp.
  EXPECT_EQ(items[0]["device_name"], "All Devices");
  EXPECT_FALSE(items[0].contains("device_id"));
  EXPECT_FALSE(items[0].contains("valid_to"));
  EXPECT_EQ(items[0]["valid_from"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(items[0]["is_current"], true);
  EXPECT_EQ(items[0]["employee_id"], a);

  // Re-mapping to another employee: the old mapping ends yesterday, the new
  // one starts today; punches compiled before stay with the old holder.
  ASSERT_EQ(Map(b, {{"clock_user_code", "77"}}).status, 200);
  // The test server's zone is UTC, so Today() is the date used for the split: A ends yesterday and
  // B starts today.
  EXPECT_EQ(Chain(a, "77"), "1970-01-01.." + Today(-1));
  EXPECT_EQ(Chain(b, "77"), Today() + "..");
  EXPECT_EQ(EventOwner(old), a);
  EXPECT_EQ(admin().Get("/api/v1/employees/" + a + "/mappings").JSON()[0]["is_current"], false);
  EXPECT_FALSE(admin().Get("/api/v1/employees/" + a).JSON().contains("clock_user_code"));
  EXPECT_EQ(admin().Get("/api/v1/employees/" + b).JSON()["clock_user_code"], "77");
  // One minute ago falls in B's range, while 2025-03-06 falls in A's range that ends yesterday.
  // The two punches are compiled in one pass and split by punch time.
  const int64_t now = InsertRawPunch(*pool_, gate, "77", SystemNow() - 1min);
  const int64_t before = InsertRawPunch(*pool_, gate, "77", At("2025-03-06T12:00:00Z"));
  EXPECT_EQ(Compile(), 2);
  EXPECT_EQ(EventOwner(now), b);
  EXPECT_EQ(EventOwner(before), a) << "the code's history stays with its earlier holder";
}

// For the same code, a mapping on a named device wins over an any-device mapping, but only for
// punches from that device.
TEST_F(IdentityRoutes, DeviceMappingsComeBeforeAnyDeviceMappings) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string any = CreateEmployee("EANY", dept);
  const std::string onGate = CreateEmployee("EGATE", dept);
  const std::string gate = InsertDevice(*pool_, "Gate", 5010, 1);
  const std::string back = InsertDevice(*pool_, "Back door", 5011, 2);
  // This inventory row on Gate is what later supplies name_on_clock for the Gate mapping.
  MustExec(*pool_,
           "INSERT INTO device_user_inventory (device_id, clock_user_code, name_on_clock, last_seen_at) "
           "VALUES ($1, '9', 'J SMITH', now())",
           gate);
  const int64_t gateHeld = InsertRawPunch(*pool_, gate, "9", At("2025-01-02T08:00:00Z"));
  const int64_t backHeld = InsertRawPunch(*pool_, back, "9", At("2025-01-02T08:05:00Z"));
  // Both punches are held as unmapped, one per device.
  EXPECT_EQ(Compile(), 2);

  // Mapped on one device: only that device's held punches are released.
  ASSERT_EQ(Map(onGate, {{"clock_user_code", "9"}, {"device_id", gate}}).status, 200);
  EXPECT_EQ(StateOf(gateHeld), "pending:");
  // The Back door punch stays unmapped because the new mapping names Gate only.
  EXPECT_EQ(StateOf(backHeld), "unmapped:");
  // The any-device scope was never held: its first mapping starts in 1970 too,
  // and leaves the device mapping alone.
  ASSERT_EQ(Map(any, {{"clock_user_code", "9"}}).status, 200);
  EXPECT_EQ(Chain(onGate, "9"), "1970-01-01..");
  EXPECT_EQ(Chain(any, "9"), "1970-01-01..");
  // Gate's held punch goes to the device mapping and Back door's to the any-device one.
  EXPECT_EQ(Compile(), 2);
  EXPECT_EQ(EventOwner(gateHeld), onGate);
  EXPECT_EQ(EventOwner(backHeld), any);
  // Fresh punches route the same way, so the split is not limited to held punches.
  const int64_t gateNow = InsertRawPunch(*pool_, gate, "9", SystemNow() - 1min);
  const int64_t backNow = InsertRawPunch(*pool_, back, "9", SystemNow() - 1min);
  EXPECT_EQ(Compile(), 2);
  EXPECT_EQ(EventOwner(gateNow), onGate);
  EXPECT_EQ(EventOwner(backNow), any);

  Json items = admin().Get("/api/v1/employees/" + onGate + "/mappings").JSON();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["device_id"], gate);
  EXPECT_EQ(items[0]["device_name"], "Gate");
  EXPECT_EQ(items[0]["name_on_clock"], "J SMITH");
  // The any-device mapping has no device to look up in inventory, so the key is absent.
  EXPECT_FALSE(admin().Get("/api/v1/employees/" + any + "/mappings").JSON()[0].contains("name_on_clock"));
}

// Ending a mapping: how end_date is read from the body, plus the refusals of the end and create
// routes.
TEST_F(IdentityRoutes, EndingAMappingAndItsFailures) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  Json body = EmployeeBody("E1", dept);
  // The surrounding spaces are stripped before the mapping is stored, as the chain check shows.
  body["clock_user_code"] = " 501 ";
  const std::string id = CreateEmployee(body);
  const std::string other = CreateEmployee("E2", dept);
  EXPECT_EQ(Chain(id, "501"), "1970-01-01..") << "the code is trimmed on creation";
  // Creating the employee with a code made its only mapping; its id builds the end route.
  const std::string mapping =
      MustExec(*pool_, "SELECT id::text FROM device_user_mappings WHERE employee_id = $1", id)[0][0].c_str();
  const std::string path = "/api/v1/employees/" + id + "/mappings/" + mapping + "/end";

  // Snapshot taken so the test can show that ending a mapping queues no recalculation.
  const int64_t requestsBefore = Count("SELECT count(*) FROM attendance_recalc_requests");
  // No body at all ends the mapping today.
  HttpResponse r = admin().Do("PUT", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(Chain(id, "501"), "1970-01-01.." + Today()) << "no body: today";
  // 23:30 at -05:00 would be 2026-03-02 in UTC, yet 2026-03-01 is stored: the written date is
  // kept, not converted.
  EXPECT_EQ(admin().PutJSON(path, {{"end_date", "2026-03-01T23:30:00-05:00"}}).status, 200);
  EXPECT_EQ(Chain(id, "501"), "1970-01-01..2026-03-01") << "the date as written";
  // A malformed JSON body is ignored and treated like no body, ending today.
  EXPECT_EQ(admin().Do("PUT", path, "{not json", {{"Content-Type", "application/json"}}).status, 200);
  EXPECT_EQ(Chain(id, "501"), "1970-01-01.." + Today()) << "an unreadable body counts as none";
  // 0001-01-01T00:00:00Z is taken as no date and ends today.
  EXPECT_EQ(admin().PutJSON(path, {{"end_date", "0001-01-01T00:00:00Z"}}).status, 200);
  EXPECT_EQ(Chain(id, "501"), "1970-01-01.." + Today()) << "the zero time counts as none";
  // An end before valid_from is accepted; the chain is not checked after it.
  EXPECT_EQ(admin().PutJSON(path, {{"end_date", "1960-01-01T00:00:00Z"}}).status, 200) << "before valid_from: accepted";
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests"), requestsBefore) << "ending queues nothing";
  // The first end audit comes from the bodyless PUT, hence valid_to is today; keys again appear in
  // jsonb length order.
  auto ev = MustExec(*pool_,
                     "SELECT entity_id, new_values::text FROM audit_events WHERE action = 'device.mapping.end' "
                     "ORDER BY id LIMIT 1");
  EXPECT_EQ(std::string(ev[0][0].c_str()), mapping);
  EXPECT_EQ(std::string(ev[0][1].c_str()), R"({"valid_to": ")" + Today() + R"(", "clock_user_code": "501"})");

  // Each path must answer 400 with exactly this body. Ending another employee's mapping answers
  // "employee not found" with 400 here, unlike the 404 of the mappings POST below.
  const struct {
    std::string path;
    std::string body;
  } failures[] = {
      {"/api/v1/employees/" + other + "/mappings/" + mapping + "/end", R"({"error":"employee not found"})"},
      {"/api/v1/employees/x/mappings/" + mapping + "/end", R"({"error":"invalid employee id"})"},
      {"/api/v1/employees/" + id + "/mappings/x/end", R"({"error":"invalid mapping id"})"},
  };
  for (const auto& f : failures) {
    HttpResponse out = admin().Do("PUT", f.path);
    EXPECT_EQ(out.status, 400) << f.path;
    EXPECT_EQ(out.body, f.body) << f.path;
  }
  // Empty and all-blank codes are refused alike.
  EXPECT_EQ(Map(id, {{"clock_user_code", ""}}).body, R"({"error":"clock user code is required"})");
  EXPECT_EQ(Map(id, {{"clock_user_code", "  "}}).body, R"({"error":"clock user code is required"})");
  ASSERT_EQ(Map(other, {{"clock_user_code", " 502 "}}).status, 200);
  EXPECT_EQ(Chain(other, "502"), "1970-01-01..") << "mapped trimmed, as on creation";
  // The nil UUID is a well-formed id of no employee: 404, and no mapping row is written.
  HttpResponse nobody = Map(std::string(rbac::kNilUUID), {{"clock_user_code", "503"}});
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body, R"({"error":"employee not found"})");
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings WHERE clock_user_code = '503'"), 0);
  // A device_id that is not an id makes the whole body invalid rather than naming the field.
  EXPECT_EQ(Map(id, {{"device_id", "gate"}, {"clock_user_code", "1"}}).body, R"({"error":"invalid request body"})");
  // A bad id on the create route reads "invalid id", while the end route says "invalid employee
  // id".
  EXPECT_EQ(admin().PostJSON("/api/v1/employees/x/mappings", {{"clock_user_code", "1"}}).body,
            R"({"error":"invalid id"})");
}

// Manual punch creation, table-driven: trimming, defaults, the future limit, locked periods, the
// dirty_seq counts per date, and the audit row.
TEST_F(IdentityRoutes, ManualPunchesAreCheckedQueuedAndAudited) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string id = CreateEmployee("E1", dept);
  // The June 2025 period is 'exported', and a punch on 2025-06-10 is still refused as locked.
  MustExec(*pool_,
           "INSERT INTO periods (name, start_date, end_date, status) VALUES ('June', '2025-06-01', '2025-06-30', "
           "'exported')");
  // Four minutes ahead is accepted and six is refused, so the future limit lies between them.
  const std::string soon = FormatRFC3339(SystemNow() + 4min);
  const std::string late = FormatRFC3339(SystemNow() + 6min);
  const struct Case {
    Json body;
    int status;
    std::string answer;  // the whole body, or the stored direction for a 200
  } cases[] = {
      {{{"punch_time", "2025-03-10T13:00:00Z"}, {"direction", " OUT "}, {"reason", " forgot "}}, 200, "out"},
      {{{"punch_time", "2025-03-10T08:00:00Z"}, {"direction", ""}, {"reason", "forgot"}}, 200, "auto"},
      {{{"punch_time", "2025-03-11T08:00:00Z"}, {"reason", "forgot"}}, 200, "auto"},
      {{{"punch_time", soon}, {"direction", "in"}, {"reason", "now"}}, 200, "in"},
      {{{"punch_time", late}, {"direction", "in"}, {"reason", "later"}},
       400,
       R"({"error":"Punch time cannot be in the future","field":"punch_time"})"},
      {{{"punch_time", "2025-03-10T13:00:00Z"}, {"direction", "sideways"}, {"reason", "x"}},
       400,
       R"({"error":"Direction must be in, out, or auto","field":"direction"})"},
      {{{"direction", "in"}, {"reason", "x"}}, 400, R"({"error":"punch_time is required"})"},
      {{{"punch_time", "0001-01-01T00:00:00Z"}, {"reason", "x"}}, 400, R"({"error":"punch_time is required"})"},
      {{{"punch_time", "2025-03-10T13:00:00Z"}}, 400, R"({"error":"reason is required"})"},
      {{{"punch_time", "2025-03-10T13:00:00Z"}, {"reason", "  "}},
       400,
       R"({"error":"A reason is required for manual punches","field":"reason"})"},
      {{{"punch_time", "2025-03-10"}, {"reason", "x"}}, 400, R"({"error":"invalid request body"})"},
      {{{"punch_time", "2025-06-10T12:00:00Z"}, {"reason", "x"}},
       400,
       R"({"error":"Cannot add a punch for 2025-06-10: the period is locked","field":"punch_time"})"},
  };
  // Ids of accepted punches, in case order; added[0] is the " OUT " case.
  std::vector<std::string> added;
  for (const auto& c : cases) {
    HttpResponse r = admin().PostJSON("/api/v1/employees/" + id + "/punches", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    // A refused case is checked against its whole response body.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.answer) << c.body.dump();
      continue;
    }
    Json p = r.JSON();
    EXPECT_EQ(p["direction"], c.answer) << c.body.dump();
    EXPECT_EQ(p["source"], "manual");
    EXPECT_EQ(p["is_void"], false);
    EXPECT_EQ(p["employee_id"], id);
    EXPECT_FALSE(p.contains("raw_punch_id"));
    added.push_back(p["id"]);
  }
  // Four cases are accepted: two on 2025-03-10, one on 2025-03-11 and one just ahead of now.
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(Count("SELECT count(*) FROM punch_events"), 4);
  // Each punch queued its employee-day.
  EXPECT_EQ(Count("SELECT dirty_seq FROM attendance_recalc_requests WHERE employee_id = $1 AND work_date = "
                  "'2025-03-10'",
                  id),
            2);
  // dirty_seq rises by one per punch on a date: 2025-03-10 took the 13:00 and 08:00 punches, so it
  // reads 2, and 2025-03-11 reads 1.
  EXPECT_EQ(Count("SELECT dirty_seq FROM attendance_recalc_requests WHERE employee_id = $1 AND work_date = "
                  "'2025-03-11'",
                  id),
            1);
  // The earliest manual-create audit is the first case. Its reason is stored trimmed as "forgot",
  // its direction lowercased to "out", and its keys are in jsonb length order.
  auto ev = MustExec(*pool_,
                     "SELECT entity_type, entity_id, reason, new_values::text FROM audit_events "
                     "WHERE action = 'punch.manual_create' ORDER BY id LIMIT 1");
  EXPECT_EQ(std::string(ev[0][0].c_str()), "punch_event");
  EXPECT_EQ(std::string(ev[0][1].c_str()), added[0]);
  EXPECT_EQ(std::string(ev[0][2].c_str()), "forgot");
  EXPECT_EQ(std::string(ev[0][3].c_str()),
            R"({"direction": "out", "punch_time": "2025-03-10T13:00:00Z", "employee_id": ")" + id + R"("})");
  // An unknown employee is 404 even when the body is valid.
  HttpResponse missing = admin().PostJSON("/api/v1/employees/" + std::string(rbac::kNilUUID) + "/punches",
                                          {{"punch_time", "2025-03-10T13:00:00Z"}, {"reason", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"employee not found"})");
}

// Voiding: clock and manual punches alike, the refusals, and the shape of the punch list
// afterwards.
TEST_F(IdentityRoutes, VoidsAreFinalQueuedAndRespectLockedPeriods) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string id = CreateEmployee("E1", dept);
  const std::string gate = InsertDevice(*pool_, "Gate", 5010, 1);
  InsertMapping(*pool_, "5", id, std::nullopt, "2020-01-01");
  // The mapping runs from 2020-01-01, so this punch compiles to E1.
  InsertRawPunch(*pool_, gate, "5", At("2025-03-10T12:00:00Z"));
  ASSERT_EQ(Compile(), 1);
  const std::string clockPunch = MustExec(*pool_, "SELECT id::text FROM punch_events")[0][0].c_str();
  const std::string manual =
      admin()
          .PostJSON("/api/v1/employees/" + id + "/punches", {{"punch_time", "2025-03-10T21:00:00Z"}, {"reason", "x"}})
          .JSON()["id"];
  // Inserted directly while no period exists; the June period is locked only afterwards, so this
  // punch can test the void refusal.
  const std::string locked = MustExec(*pool_,
                                      "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
                                      "VALUES ($1, '2025-06-12T12:00:00Z', 'in', 'manual') RETURNING id::text",
                                      id)[0][0]
                                 .c_str();
  MustExec(*pool_,
           "INSERT INTO periods (name, start_date, end_date, status) VALUES ('June', '2025-06-01', '2025-06-30', "
           "'locked')");
  // Both punches voided below fall on 2025-03-10 (12:00Z and 21:00Z), so each void adds one to
  // this date's dirty_seq.
  const auto seq = [&] {
    return Count("SELECT dirty_seq FROM attendance_recalc_requests WHERE employee_id = $1 AND work_date = '2025-03-10'",
                 id);
  };
  const int64_t before = seq();
  const auto voidPunch = [&](const std::string& punch, Json body) {
    return admin().PostJSON("/api/v1/punches/" + punch + "/void", body);
  };
  // " duplicate " is stored trimmed, as the audit count checks.
  for (const std::string& p : {clockPunch, manual}) {
    HttpResponse r = voidPunch(p, {{"reason", " duplicate "}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
  EXPECT_EQ(seq(), before + 2);
  EXPECT_EQ(Count("SELECT count(*) FROM punch_events WHERE is_void"), 2);
  // Void audits store the reason but neither new nor previous values.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'punch.void' AND entity_type = 'punch_event' "
                  "AND reason = 'duplicate' AND new_values IS NULL AND previous_values IS NULL"),
            2);

  // The locked punch with a missing, blank or non-string reason is refused for the reason, not the
  // lock, so the body is checked before the period.
  const struct {
    std::string punch;
    Json body;
    int status;
    std::string answer;
  } failures[] = {
      {manual, {{"reason", "again"}}, 400, R"({"error":"This punch is already void","field":"punch"})"},
      {locked,
       {{"reason", "x"}},
       400,
       R"({"error":"Cannot void a punch for 2025-06-12: the period is locked","field":"punch"})"},
      {std::string(rbac::kNilUUID), {{"reason", "x"}}, 404, R"({"error":"employee not found"})"},
      {"x", {{"reason", "x"}}, 400, R"({"error":"invalid punch id"})"},
      {locked, Json::object(), 400, R"({"error":"reason is required"})"},
      {locked, {{"reason", " "}}, 400, R"({"error":"A reason is required to void a punch","field":"reason"})"},
      {locked, {{"reason", 5}}, 400, R"({"error":"invalid request body"})"},
  };
  for (const auto& f : failures) {
    HttpResponse r = voidPunch(f.punch, f.body);
    EXPECT_EQ(r.status, f.status) << f.body.dump();
    EXPECT_EQ(r.body, f.answer) << f.body.dump();
  }
  // No refused void changes dirty_seq.
  EXPECT_EQ(seq(), before + 2) << "refused voids queue nothing";

  // The punch list: newest first, voids included, the clock's name for clock punches.
  Json list = admin().Get("/api/v1/employees/" + id + "/punches").JSON();
  // Newest first by punch time: the June punch, then the manual 21:00, then the clock's 12:00.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], locked);
  EXPECT_EQ(list[1]["id"], manual);
  EXPECT_EQ(list[1]["is_void"], true);
  // On a manual punch, raw_id and device_name are left out of the plain list, while the paged list
  // below gives raw_id as null.
  EXPECT_FALSE(list[1].contains("raw_id"));
  EXPECT_FALSE(list[1].contains("device_name"));
  EXPECT_EQ(list[2]["device_name"], "Gate");
  EXPECT_TRUE(list[2]["raw_id"].is_number());
  EXPECT_EQ(list[2]["source"], "clock");
  // page=1 switches the answer to an object with total and items; "m_nual" matches the two manual
  // punches.
  Json page = admin().Get("/api/v1/employees/" + id + "/punches?page=1&search=m_nual&sort=time&dir=desc").JSON();
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"][0]["id"], locked);
  EXPECT_TRUE(page["items"][0]["raw_id"].is_null());
  // "gate" finds the clock punch through its device name "Gate".
  EXPECT_EQ(admin().Get("/api/v1/employees/" + id + "/punches?page=1&search=gate").JSON()["items"][0]["id"], clockPunch);
  // An employee with no punches gets the literal body null, not an empty array.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + CreateEmployee("E2", dept) + "/punches").body, "null");
}

// A punch after midnight that ends a night shift counts on the night's work
// date: adding or voiding it queues that date as well as its own, and the
// real worker moves the night's day both ways.
TEST_F(IdentityRoutes, APunchEndingANightShiftChangesTheNightsDay) {
  // Drives the real worker by hand with Tick, in UTC, to watch a night shift's day move when its
  // closing punch is added and voided.
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string id = CreateEmployee("E1", dept);
  // The shift crosses midnight, so its out punch lands on the next date.
  const std::string night = InsertShift(*pool_, "N22", "22:00", "06:00");
  PublishRoster(*pool_, id, "2025-03-13", night);  // the 14th is not rostered
  attendance::Worker worker(pool_, attendance::Engine(), Zone::UTC());
  const auto add = [&](const char* at, const char* direction) -> std::string {
    HttpResponse r = admin().PostJSON("/api/v1/employees/" + id + "/punches",
                                      {{"punch_time", at}, {"direction", direction}, {"reason", "clock was down"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  };
  // Work dates still waiting, as a sorted, space-separated list; empty when none remain.
  const auto pending = [&] {
    std::string out;
    for (const auto& row : MustExec(*pool_,
                                    "SELECT work_date::text FROM attendance_recalc_requests "
                                    "WHERE employee_id = $1 AND dirty_seq > processed_seq ORDER BY work_date",
                                    id)) {
      out += (out.empty() ? "" : " ") + std::string(row[0].c_str());
    }
    return out;
  };
  // "none" when the worker has written no day for the 13th.
  const auto nightDay = [&] {
    auto r = MustExec(*pool_,
                      "SELECT day_status || ' ' || worked_minutes FROM attendance_days "
                      "WHERE employee_id = $1 AND work_date = '2025-03-13'",
                      id);
    return r.empty() ? std::string("none") : std::string(r[0][0].c_str());
  };

  // The 22:00 in punch on the 13th queues only its own date.
  add("2025-03-13T22:00:00Z", "in");
  EXPECT_EQ(pending(), "2025-03-13");
  worker.Tick();
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(nightDay(), "incomplete 0") << "the night has no end yet";

  // The 06:00 out punch on the 14th queues the 14th and the night it ends.
  const std::string out = add("2025-03-14T06:00:00Z", "out");
  EXPECT_EQ(pending(), "2025-03-13 2025-03-14") << "the night it ends, and its own date";
  worker.Tick();
  // 22:00 to 06:00 is 8 h, i.e. 480 minutes.
  EXPECT_EQ(nightDay(), "present 480");

  // The void queues both dates again, and the next tick returns the night to incomplete.
  ASSERT_EQ(admin().PostJSON("/api/v1/punches/" + out + "/void", {{"reason", "entered twice"}}).status, 200);
  EXPECT_EQ(pending(), "2025-03-13 2025-03-14");
  worker.Tick();
  EXPECT_EQ(nightDay(), "incomplete 0");

  // A daytime punch of the 14th is no part of the night: only its own date.
  add("2025-03-14T12:00:00Z", "in");
  // Noon is outside the night's span, so only the 14th is queued.
  EXPECT_EQ(pending(), "2025-03-14");
}

// Activity lists the audit rows that carry the employee's id, newest first, with a fixed set of
// keys.
TEST_F(IdentityRoutes, ActivityHoldsWhatConcernsTheEmployee) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  Json body = EmployeeBody("E1", dept);
  // A code given on creation adds a device.mapping.create entry to the activity.
  body["clock_user_code"] = "12";
  const std::string id = CreateEmployee(body);
  const std::string other = CreateEmployee("E2", dept);
  const std::string punch =
      admin()
          .PostJSON("/api/v1/employees/" + id + "/punches", {{"punch_time", "2025-03-10T21:00:00Z"}, {"reason", "x"}})
          .JSON()["id"];
  ASSERT_EQ(admin().PostJSON("/api/v1/punches/" + punch + "/void", {{"reason", "wrong"}}).status, 200);
  // The status change is the newest entry, and its reason is "leave".
  ASSERT_EQ(admin().PutJSON("/api/v1/employees/" + id + "/status", {{"status", "inactive"}, {"reason", "leave"}}).status,
            200);

  HttpResponse r = admin().Get("/api/v1/employees/" + id + "/activity");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string actions;
  for (const auto& e : r.JSON()) actions += (actions.empty() ? "" : ",") + e["action"].get<std::string>();
  // Voids carry no employee id and do not appear.
  EXPECT_EQ(actions, "employee.status_change,punch.manual_create,employee.create,device.mapping.create");
  Json first = r.JSON()[0];
  std::string keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys += it.key() + " ";
  // The keys and their order are checked exactly, so extra fields such as new_values fail the
  // test.
  EXPECT_EQ(keys, "id actor_username action entity_type entity_id reason created_at ");
  EXPECT_EQ(first["actor_username"], "admin");
  EXPECT_EQ(first["reason"], "leave");
  // The other employee has only its own creation entry.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + other + "/activity").JSON().size(), 1u);
  // An unknown employee gets the body null rather than a 404.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + std::string(rbac::kNilUUID) + "/activity").body, "null");
}

}  // namespace
}  // namespace kestrelon::testing
