// The shift template, holiday and absence code routes over real HTTP on the
// assembled API: answers, guards, every message of the service, and that a
// refused or failed write leaves nothing behind.
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::testing {
namespace {

// "status error-text", the compact form of a refusal.
std::string Refusal(const HttpResponse& r) { return std::to_string(r.status) + " " + r.ErrorText(); }

// Collects the object's member names in the order the object iterates them. A comparison against
// an expected list then checks both which fields an answer carries and their order.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A template path with a well-formed id that names no stored row, used to reach the not-found
// answers.
constexpr char kMissing[] = "/api/v1/shifts/6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";
// The full text of the refusal for deactivating a held template, typographic apostrophe included,
// since Refusal compares the whole text.
constexpr char kInUse[] = "409 cannot deactivate a shift template used by today\u2019s or a future roster";

// Fixture that shares one API server and one admin client across every test of the suite, on a
// database created fresh for it. Rows from one test stay visible to the next, so tests use
// distinct codes and compare fingerprints rather than absolute counts.
class ShiftRoutes : public ::testing::Test {
 protected:
  // Runs once before the suite. The admin client is built from the server, so api_ must exist
  // before admin_ is created.
  static void SetUpTestSuite() {
    api_ = new ApiServer(OpenPool(FreshDatabase("shift_routes")));
    admin_ = new HttpClient(api_->Admin());
  }
  // Frees the client before the server it came from, the reverse of creation order.
  static void TearDownTestSuite() {
    delete admin_;
    delete api_;
  }

  static db::Pool& Pool() { return api_->pool(); }
  static HttpClient& Admin() { return *admin_; }

  // Creates a template through the API; its id.
  static std::string CreateShift(const std::string& code, Json extra = Json::object()) {
    // The four fields every create needs. The loop below overwrites or adds keys from extra, so a
    // caller can replace any of them.
    Json body = {{"code", code}, {"name", code}, {"start_time", "08:00"}, {"end_time", "16:00"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    HttpResponse r = Admin().PostJSON("/api/v1/shifts", body);
    EXPECT_EQ(r.status, 200) << r.body;
    // A failed create is recorded by EXPECT_EQ without aborting the test, and the caller then gets
    // an empty id.
    return r.JSON().value("id", "");
  }

  // Every row of the reference tables and the audit trail, as one text.
  static std::string Fingerprint() {
    // Reads the text of every row of the three reference tables, each ordered by id so equal data
    // gives equal text, plus the number of audit events. If the text is the same before and after
    // a batch of requests, no row was added, changed or removed and no audit event was written.
    // concat_ws skips the NULL aggregate of an empty table.
    return MustExec(Pool(),
                    "SELECT concat_ws('|', (SELECT string_agg(t::text, ';' ORDER BY t.id) FROM shift_templates t), "
                    "(SELECT string_agg(h::text, ';' ORDER BY h.id) FROM holidays h), "
                    "(SELECT string_agg(a::text, ';' ORDER BY a.id) FROM absence_codes a), "
                    "(SELECT count(*) FROM audit_events))")[0][0]
        .c_str();
  }

  // Raw pointers created in SetUpTestSuite and freed in TearDownTestSuite. Being inline statics,
  // they need no definition outside the class.
  static inline ApiServer* api_ = nullptr;
  static inline HttpClient* admin_ = nullptr;
};

// The create route trims and uppercases the code, trims the name and fills in defaults. It ignores
// the is_active, version and valid_from values the client sends.
TEST_F(ShiftRoutes, CreationDefaultsAndReadBack) {
  HttpResponse r = Admin().PostJSON(
      "/api/v1/shifts", {{"code", "  early "}, {"name", " Early "}, {"start_time", "08:00"}, {"end_time", "16:00"},
                         {"is_active", false}, {"version", 7}, {"valid_from", "2001-01-01T00:00:00Z"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json t = r.JSON();
  // The exact field list and its order; a create answer has no segments field.
  EXPECT_EQ(Keys(t), (std::vector<std::string>{
                         "id", "code", "name", "shift_type", "version", "start_time", "end_time", "crosses_midnight",
                         "unpaid_break_mins", "grace_in_mins", "grace_out_mins", "early_in_allowance_mins",
                         "late_out_allowance_mins", "expected_work_mins", "color", "is_active", "valid_from",
                         "created_at"}));  // no segments
  // "  early " is trimmed and uppercased.
  EXPECT_EQ(t["code"], "EARLY");
  EXPECT_EQ(t["name"], "Early");
  EXPECT_EQ(t["shift_type"], "day");
  EXPECT_EQ(t["color"], "#3B82F6");
  // No expected_work_mins was sent, and 480 equals the eight hours from 08:00 to 16:00.
  EXPECT_EQ(t["expected_work_mins"], 480);
  // The version 7 that was sent is ignored, and a new template starts at 1.
  EXPECT_EQ(t["version"], 1);
  // The is_active false that was sent is ignored.
  EXPECT_EQ(t["is_active"], true);
  EXPECT_EQ(t["start_time"], "08:00");
  // valid_from is today's UTC date at midnight, not the 2001 date that was sent.
  EXPECT_EQ(t["valid_from"], FormatDate(DateOfUTC(SystemNow())) + "T00:00:00Z");
  const std::string id = t["id"];
  auto row = MustExec(Pool(), "SELECT segments::text, valid_from::text, is_active FROM shift_templates WHERE id = $1",
                      id);
  // In the table, segments is stored as an empty JSON array, even though the answer omits the
  // field.
  EXPECT_EQ(std::string(row[0][0].c_str()), "[]");
  EXPECT_TRUE(row[0][2].as<bool>());

  // The list reads the stored row: times with seconds.
  HttpResponse list = Admin().Get("/api/v1/shifts");
  ASSERT_EQ(list.status, 200);
  bool found = false;
  for (const Json& s : list.JSON()) {
    if (s["id"] != id) continue;
    found = true;
    EXPECT_EQ(s["start_time"], "08:00:00");
    EXPECT_EQ(s["end_time"], "16:00:00");
  }
  // found makes sure the checks inside the loop actually ran for the new id.
  EXPECT_TRUE(found);

  // Exactly one create event exists for this entity. Its new values hold the normalized code, and
  // it has no previous values.
  auto ev = MustExec(Pool(),
                     "SELECT new_values ->> 'code', previous_values IS NULL FROM audit_events "
                     "WHERE action = 'shift_template.create' AND entity_type = 'shift_template' AND entity_id = $1",
                     id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), "EARLY");
  EXPECT_TRUE(ev[0][1].as<bool>());
}

// Each malformed or invalid body must get its exact refusal, and none may write anything.
TEST_F(ShiftRoutes, RefusedTemplatesLeaveNothing) {
  const Json base = {{"code", "BAD"}, {"name", "Bad"}, {"start_time", "08:00"}, {"end_time", "16:00"}};
  // with copies the valid base, overlays the given keys and serialises the result, so each case
  // differs from a valid body only in the named fields.
  auto with = [&](Json extra) {
    Json b = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return b.dump();
  };
  // Text that is not JSON, a JSON array, and wrong JSON types (the string "30" for minutes, a
  // string for segments, 1.5 for an integer) all get the generic body error. Field checks give
  // their own messages. The template time cases show that a one-digit hour, trailing " am" and 75
  // seconds are refused. The segment cases show that "08:00:00" is refused as a segment start,
  // while template times with seconds pass elsewhere. A single split segment is refused because
  // two to four are needed. An end of 12:30 after a next start of 12:00 counts as overlap.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "400 invalid request body"},
      {"[1,2]", "400 invalid request body"},
      {with({{"unpaid_break_mins", "30"}}), "400 invalid request body"},
      {with({{"segments", "08:00-12:00"}}), "400 invalid request body"},
      {with({{"expected_work_mins", 1.5}}), "400 invalid request body"},
      {with({{"code", " "}}), "400 shift code is required"},
      {with({{"name", ""}}), "400 shift name is required"},
      {with({{"end_time", ""}}), "400 start time and end time are required"},
      {with({{"shift_type", "Night"}}), "400 invalid shift type"},
      {with({{"grace_in_mins", -1}}), "400 shift minutes must be between 0 and 1440"},
      {with({{"expected_work_mins", 1441}}), "400 shift minutes must be between 0 and 1440"},
      {with({{"start_time", "8:00:00"}}), "400 invalid start time"},
      {with({{"start_time", "08:00 am"}}), "400 invalid start time"},
      {with({{"end_time", "16:00:75"}}), "400 invalid end time"},
      {with({{"shift_type", "split"}, {"segments", {{{"start", "08:00"}, {"end", "16:00"}}}}}),
       "400 split shifts require two to four work segments"},
      {with({{"shift_type", "split"},
             {"segments", {{{"start", "08:00"}, {"end", "12:30"}}, {{"start", "12:00"}, {"end", "16:00"}}}}}),
       "400 split segments must be ordered, non-overlapping and within the shift window"},
      {with({{"shift_type", "split"},
             {"segments", {{{"start", "08:00:00"}, {"end", "12:00"}}, {{"start", "12:00"}, {"end", "16:00"}}}}}),
       "400 invalid segment start"},
      {with({{"shift_type", "split"},
             {"segments", {{{"start", "08:00"}, {"end", "noon"}}, {{"start", "12:00"}, {"end", "16:00"}}}}}),
       "400 invalid segment end"},
  };
  // The fingerprint is taken before the first request.
  const std::string before = Fingerprint();
  for (const auto& [body, want] : cases) {
    // Do sends the text as it is, so bodies that are not JSON reach the route unchanged.
    HttpResponse r = Admin().Do("POST", "/api/v1/shifts", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), want) << body;
  }
  // None of the refused bodies left a row or an audit event.
  EXPECT_EQ(Fingerprint(), before);
}

// A split template over midnight is accepted: 22:00 to 06:00, with segments 22:00–02:00 and
// 02:30–06:00.
TEST_F(ShiftRoutes, SplitAndOvernightTemplatesPass) {
  HttpResponse split = Admin().PostJSON(
      "/api/v1/shifts", {{"code", "SPLIT"},
                         {"name", "Split"},
                         {"shift_type", "split"},
                         {"start_time", "22:00"},
                         {"end_time", "06:00"},
                         {"segments", {{{"start", "22:00"}, {"end", "02:00"}}, {{"start", "02:30"}, {"end", "06:00"}}}}});
  ASSERT_EQ(split.status, 200) << split.body;
  EXPECT_EQ(split.JSON()["segments"].size(), 2u);
  EXPECT_EQ(split.JSON()["crosses_midnight"], false);
  // Segments of a day shift are stored as given.
  HttpResponse day = Admin().PostJSON("/api/v1/shifts", {{"code", "DAYSEG"},
                                                         {"name", "Day with segments"},
                                                         {"start_time", "08:00"},
                                                         {"end_time", "16:00"},
                                                         {"segments", {{{"start", "x"}, {"end", "y"}}}}});
  ASSERT_EQ(day.status, 200) << day.body;
  // PostgreSQL jsonb prints keys shorter-first with a space after each colon, so "end" comes
  // before "start" in the expected text.
  EXPECT_EQ(MustExec(Pool(), "SELECT segments::text FROM shift_templates WHERE id = $1",
                     day.JSON()["id"].get<std::string>())[0][0]
                .c_str(),
            std::string(R"([{"end": "y", "start": "x"}])"));
}

// An update takes the fields as sent, and optional fields that are left out or zeroed get no
// defaults.
TEST_F(ShiftRoutes, UpdateAppliesNoDefaults) {
  const std::string id = CreateShift("UPD");
  const std::string path = "/api/v1/shifts/" + id;
  const Json body = {{"code", "upd"}, {"name", "Updated"}, {"start_time", "07:30"}, {"end_time", "15:30"},
                     {"shift_type", "day"}, {"expected_work_mins", 0}};
  HttpResponse r = Admin().PutJSON(path, body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Each successful update raises the version by one from the stored value, here 1 to 2.
  EXPECT_EQ(r.JSON()["version"], 2);
  // The 0 is kept rather than replaced by the 480 derived on create.
  EXPECT_EQ(r.JSON()["expected_work_mins"], 0);
  // color was not sent, and it comes back empty instead of getting the create default.
  EXPECT_EQ(r.JSON()["color"], "");
  // An update answers with the stored row, so the times carry seconds, unlike the create answer.
  EXPECT_EQ(r.JSON()["start_time"], "07:30:00");
  // The body has no is_active, and the active state from creation is kept.
  EXPECT_EQ(r.JSON()["is_active"], true);
  // A template as the API answers it goes back unchanged.
  Json again = r.JSON();
  again["name"] = "Updated again";
  HttpResponse round = Admin().PutJSON(path, again);
  ASSERT_EQ(round.status, 200) << round.body;
  EXPECT_EQ(round.JSON()["version"], 3);
  EXPECT_EQ(round.JSON()["start_time"], "07:30:00");

  // Without shift_type an update is refused, whereas a create falls back to "day".
  Json noType = body;
  noType.erase("shift_type");
  EXPECT_EQ(Refusal(Admin().PutJSON(path, noType)), "400 invalid shift type");
  // A well-formed but unknown id reaches the lookup only after the body passes its checks, and
  // then answers 404.
  EXPECT_EQ(Refusal(Admin().PutJSON(kMissing, body)), "404 not found");
  // The required texts are checked before the template is looked up.
  Json noName = body;
  noName["name"] = " ";
  EXPECT_EQ(Refusal(Admin().PutJSON(kMissing, noName)), "400 shift name is required");
  // "12" is not a template id, so the route refuses it with 400 before any lookup.
  EXPECT_EQ(Refusal(Admin().PutJSON("/api/v1/shifts/12", body)), "400 invalid shift template id");
  EXPECT_EQ(Refusal(Admin().Do("PUT", path, "{", {{"Content-Type", "application/json"}})), "400 invalid request body");
  // The refusals after the second update left the stored version at 3.
  EXPECT_EQ(MustExec(Pool(), "SELECT version FROM shift_templates WHERE id = $1", id)[0][0].as<int>(), 3);
}

// Deactivation is refused while any dated assignment from today on names the template, whether in
// the draft or in a published snapshot.
TEST_F(ShiftRoutes, SetActive) {
  const std::string held = CreateShift("HELD");
  const std::string free = CreateShift("FREE");
  const std::string other = CreateShift("OTHER");
  const std::string dept = InsertDepartment(Pool(), "SHIFTS");
  const std::string employee = InsertEmployee(Pool(), dept, "E-SHIFT");
  const Date today = DateOfUTC(SystemNow());
  // Published a week ahead on HELD, then redrafted on OTHER: the snapshot
  // still names HELD. FREE was worked last week only.
  PublishRoster(Pool(), employee, FormatDate(today + std::chrono::days(7)), held);
  // Moves the draft to OTHER and clears published_at. Only the snapshot published seven days ahead
  // still names HELD.
  MustExec(Pool(), "UPDATE roster_assignments SET shift_template_id = $1, published_at = NULL WHERE employee_id = $2",
           other, employee);
  // FREE's only assignment lies seven days in the past, so it does not hold FREE.
  PublishRoster(Pool(), employee, FormatDate(today - std::chrono::days(7)), free);

  const std::string before = Fingerprint();
  // HELD is held through the published snapshot alone.
  EXPECT_EQ(Refusal(Admin().PutJSON("/api/v1/shifts/" + held + "/active", {{"is_active", false}})), kInUse);
  // A missing is_active, a null, a string, unparsable text and an empty body all get the same
  // "required" message. This route does not answer with the generic body error.
  for (const std::string body : {"{}", R"({"is_active": null})", R"({"is_active": "false"})", "nonsense", ""}) {
    HttpResponse r =
        Admin().Do("PUT", "/api/v1/shifts/" + free + "/active", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), "400 is_active is required") << body;
  }
  EXPECT_EQ(Refusal(Admin().PutJSON(std::string(kMissing) + "/active", {{"is_active", true}})), "404 not found");
  EXPECT_EQ(Refusal(Admin().PutJSON("/api/v1/shifts/nope/active", {{"is_active", true}})),
            "400 invalid shift template id");
  // None of the refusals above changed anything.
  EXPECT_EQ(Fingerprint(), before);

  // FREE can be deactivated because its only assignment is in the past.
  HttpResponse off = Admin().PutJSON("/api/v1/shifts/" + free + "/active", {{"is_active", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  // The comparison is on the raw body, key order included.
  EXPECT_EQ(off.body, R"({"status":"updated","is_active":false})");

  // listed reports whether FREE appears in the list for the given query string.
  auto listed = [&](const std::string& query) {
    HttpResponse r = Admin().Get("/api/v1/shifts" + query);
    EXPECT_EQ(r.status, 200);
    for (const Json& s : r.JSON()) {
      if (s["id"] == free) return true;
    }
    return false;
  };
  // Inactive templates are hidden unless asked for.
  EXPECT_FALSE(listed(""));
  EXPECT_TRUE(listed("?include_inactive=1"));
  EXPECT_TRUE(listed("?include_inactive=true"));
  // Only "1" and "true" switch include_inactive on. "yes" and "TRUE" are treated as off.
  EXPECT_FALSE(listed("?include_inactive=yes"));
  EXPECT_FALSE(listed("?include_inactive=TRUE"));

  // Activating HELD succeeds even though it is still rostered, because activation checks nothing.
  HttpResponse on = Admin().PutJSON("/api/v1/shifts/" + held + "/active", {{"is_active", true}});
  EXPECT_EQ(on.body, R"({"status":"updated","is_active":true})");
}

TEST_F(ShiftRoutes, Holidays) {
  // The name is trimmed, and the date comes back as a midnight UTC timestamp.
  HttpResponse r = Admin().PostJSON("/api/v1/holidays", {{"date", "2031-12-25"}, {"name", " Christmas "}, {"is_observed", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Keys(r.JSON()), (std::vector<std::string>{"id", "date", "name", "is_observed", "created_at"}));
  EXPECT_EQ(r.JSON()["date"], "2031-12-25T00:00:00Z");
  EXPECT_EQ(r.JSON()["name"], "Christmas");
  const std::string id = r.JSON()["id"];
  // A second holiday is created earlier in the year, so the list has more than one date to order.
  ASSERT_EQ(Admin().PostJSON("/api/v1/holidays", {{"date", "2031-01-01"}, {"name", "New Year"}}).status, 200);

  const std::string before = Fingerprint();
  // A timestamp, 30 February, a two-digit year and a missing date all get the date message. A
  // numeric date is a JSON type error, so it gets the body error instead. A blank name is checked
  // once the date is valid.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"date", "2031-12-25T00:00:00Z"}, {"name", "X"}}, "400 invalid date, expected YYYY-MM-DD"},
      {{{"date", "2031-02-30"}, {"name", "X"}}, "400 invalid date, expected YYYY-MM-DD"},
      {{{"date", "31-12-25"}, {"name", "X"}}, "400 invalid date, expected YYYY-MM-DD"},
      {{{"name", "X"}}, "400 invalid date, expected YYYY-MM-DD"},
      {{{"date", 20311225}, {"name", "X"}}, "400 invalid request body"},
      {{{"date", "2031-12-26"}, {"name", "   "}}, "400 holiday name is required"},
  };
  // Each body is tried on create and on update of an existing holiday, and both must give the same
  // message.
  for (const auto& [body, want] : refused) {
    EXPECT_EQ(Refusal(Admin().PostJSON("/api/v1/holidays", body)), want) << body.dump();
    EXPECT_EQ(Refusal(Admin().PutJSON("/api/v1/holidays/" + id, body)), want) << body.dump();
  }
  const std::string missing = "/api/v1/holidays/6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";
  EXPECT_EQ(Refusal(Admin().PutJSON(missing, {{"date", "2031-12-26"}, {"name", "X"}})), "404 not found");
  EXPECT_EQ(Refusal(Admin().Delete(missing)), "404 not found");
  // A malformed id is refused with 400 before any lookup, on delete and on update alike.
  EXPECT_EQ(Refusal(Admin().Delete("/api/v1/holidays/xyz")), "400 invalid holiday id");
  EXPECT_EQ(Refusal(Admin().PutJSON("/api/v1/holidays/xyz", {{"date", "2031-12-26"}, {"name", "X"}})),
            "400 invalid holiday id");
  EXPECT_EQ(Fingerprint(), before);

  HttpResponse list = Admin().Get("/api/v1/holidays");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> dates;
  for (const Json& h : list.JSON()) dates.push_back(h["date"]);
  // The list is ordered by date. The dates are "YYYY-MM-DDT00:00:00Z" strings, so string order
  // matches date order.
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));

  HttpResponse moved = Admin().PutJSON("/api/v1/holidays/" + id, {{"date", "2031-12-26"}, {"name", "Boxing Day"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.JSON()["date"], "2031-12-26T00:00:00Z");
  // The update body leaves out is_observed, and it comes back false; the earlier true is not kept.
  EXPECT_EQ(moved.JSON()["is_observed"], false);

  HttpResponse del = Admin().Delete("/api/v1/holidays/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"status":"deleted"})");
  // A second delete of the same id finds nothing.
  EXPECT_EQ(Refusal(Admin().Delete("/api/v1/holidays/" + id)), "404 not found");
  // The delete event keeps the name after the move as its previous value and has no new values.
  auto ev = MustExec(Pool(),
                     "SELECT previous_values ->> 'name', new_values IS NULL FROM audit_events "
                     "WHERE action = 'holiday.delete' AND entity_id = $1",
                     id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), "Boxing Day");
  EXPECT_TRUE(ev[0][1].as<bool>());
}

TEST_F(ShiftRoutes, AbsenceCodes) {
  // On create, code and export code are trimmed and uppercased and the name is trimmed. The
  // is_active false that is sent is ignored.
  HttpResponse r = Admin().PostJSON("/api/v1/absence-codes",
                                    {{"code", " sick "}, {"name", " Sick leave "}, {"export_code", " sl "},
                                     {"expected_to_attend", false}, {"is_active", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Keys(r.JSON()), (std::vector<std::string>{"id", "code", "name", "expected_to_attend", "export_code",
                                                      "is_active", "created_at"}));
  EXPECT_EQ(r.JSON()["code"], "SICK");
  EXPECT_EQ(r.JSON()["name"], "Sick leave");
  EXPECT_EQ(r.JSON()["export_code"], "SL");
  EXPECT_EQ(r.JSON()["is_active"], true);
  const std::string id = r.JSON()["id"];
  const std::string path = "/api/v1/absence-codes/" + id;

  const std::string before = Fingerprint();
  // The required texts are checked in the order code, name, export code, and a tab alone counts as
  // blank. A numeric code is a JSON type error.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"code", ""}, {"name", ""}, {"export_code", ""}}, "400 absence code is required"},
      {{{"code", "X"}, {"name", " "}, {"export_code", ""}}, "400 absence name is required"},
      {{{"code", "X"}, {"name", "X"}, {"export_code", "\t"}}, "400 export code is required"},
      {{{"code", 5}, {"name", "X"}, {"export_code", "X"}}, "400 invalid request body"},
  };
  // Each body must give the same message on create and on update.
  for (const auto& [body, want] : refused) {
    EXPECT_EQ(Refusal(Admin().PostJSON("/api/v1/absence-codes", body)), want) << body.dump();
    EXPECT_EQ(Refusal(Admin().PutJSON(path, body)), want) << body.dump();
  }
  const std::string missing = "/api/v1/absence-codes/6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";
  EXPECT_EQ(Refusal(Admin().PutJSON(missing, {{"code", "X"}, {"name", "X"}, {"export_code", "X"}})), "404 not found");
  EXPECT_EQ(Refusal(Admin().PutJSON(missing + "/active", {{"is_active", false}})), "404 not found");
  EXPECT_EQ(Refusal(Admin().PutJSON("/api/v1/absence-codes/1/active", {{"is_active", false}})),
            "400 invalid absence code id");
  // An empty object has no is_active, so it is refused as required.
  EXPECT_EQ(Refusal(Admin().PutJSON(path + "/active", Json::object())), "400 is_active is required");
  EXPECT_EQ(Fingerprint(), before);

  // The update changes expected_to_attend but ignores the is_active false that is sent.
  HttpResponse upd = Admin().PutJSON(path, {{"code", "sick"}, {"name", "Sick"}, {"export_code", "s"},
                                            {"expected_to_attend", true}, {"is_active", false}});
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.JSON()["expected_to_attend"], true);
  EXPECT_EQ(upd.JSON()["is_active"], true);  // only the set-active route changes it

  EXPECT_EQ(Admin().PutJSON(path + "/active", {{"is_active", false}}).body, R"({"status":"updated","is_active":false})");
  // listed reports whether this code appears in the list for the given query string.
  auto listed = [&](const std::string& query) {
    for (const Json& a : Admin().Get("/api/v1/absence-codes" + query).JSON()) {
      if (a["id"] == id) return true;
    }
    return false;
  };
  EXPECT_FALSE(listed(""));
  EXPECT_FALSE(listed("?include_inactive=yes"));
  EXPECT_TRUE(listed("?include_inactive=1"));
  // Exactly one set_active event exists, moving true to false. The update before it is logged
  // under another action.
  auto ev = MustExec(Pool(),
                     "SELECT previous_values::text, new_values::text FROM audit_events "
                     "WHERE action = 'absence_code.set_active' AND entity_id = $1",
                     id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), R"({"is_active": true})");
  EXPECT_EQ(std::string(ev[0][1].c_str()), R"({"is_active": false})");
}

// A manager gets 403 on every write route and 200 on every list. A denied reference.read row then
// takes the lists away too.
TEST_F(ShiftRoutes, ManagersReadButNeverWrite) {
  const std::string shift = CreateShift("GUARD");
  HttpClient manager = api_->Manager({});
  const std::string before = Fingerprint();
  // The id carries its own leading slash, so it joins directly onto "/holidays" and
  // "/absence-codes".
  const std::string id = "/6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/shifts"},         {"PUT", "/shifts/" + shift},     {"PUT", "/shifts/" + shift + "/active"},
      {"POST", "/holidays"},       {"PUT", "/holidays" + id},       {"DELETE", "/holidays" + id},
      {"POST", "/absence-codes"},  {"PUT", "/absence-codes" + id},  {"PUT", "/absence-codes" + id + "/active"},
  };
  // Every write gets the same body, and unknown ids still answer 403. So the permission guard
  // answers before the id is looked up.
  for (const auto& [method, path] : writes) {
    HttpResponse r = manager.Do(method, "/api/v1" + path, R"({"is_active": false})",
                                {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), "403 forbidden") << method << " " << path;
  }
  EXPECT_EQ(Fingerprint(), before);
  for (const char* path : {"/api/v1/shifts", "/api/v1/holidays", "/api/v1/absence-codes"}) {
    EXPECT_EQ(manager.Get(path).status, 200) << path;
  }
  // Reading reference data needs reference.read.
  const std::string managerID =
      MustExec(Pool(), "SELECT id::text FROM users WHERE role = 'manager' ORDER BY created_at DESC LIMIT 1")[0][0]
          .c_str();
  // With an explicit denial of reference.read for this user, all three lists answer 403, so the
  // stored denial outweighs the role's read access.
  MustExec(Pool(), "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'reference.read', false)",
           managerID);
  for (const char* path : {"/api/v1/shifts", "/api/v1/holidays", "/api/v1/absence-codes"}) {
    EXPECT_EQ(Refusal(manager.Get(path)), "403 forbidden") << path;
  }
}

// A failing audit write fails the request and rolls its change back.
TEST_F(ShiftRoutes, AFailedAuditWriteLeavesNothing) {
  // One row of each kind is created before the trigger exists, so the update, set-active and
  // delete routes have targets.
  const std::string shift = CreateShift("AUDIT");
  HttpResponse h = Admin().PostJSON("/api/v1/holidays", {{"date", "2032-05-01"}, {"name", "Labour Day"}});
  HttpResponse a = Admin().PostJSON("/api/v1/absence-codes", {{"code", "AL"}, {"name", "Annual"}, {"export_code", "AL"}});
  ASSERT_EQ(h.status, 200);
  ASSERT_EQ(a.status, 200);
  const std::string holiday = "/holidays/" + h.JSON()["id"].get<std::string>();
  const std::string absence = "/absence-codes/" + a.JSON()["id"].get<std::string>();

  // A trigger function that raises on every insert into audit_events, so every audited write fails
  // at its audit step.
  MustExec(Pool(),
           "CREATE OR REPLACE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'audit refused'; END$$");
  MustExec(Pool(), "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  // The trigger is not part of the fingerprinted data, so this fingerprint matches the data before
  // the failing writes.
  const std::string before = Fingerprint();
  const Json shiftBody = {{"code", "AUDIT2"}, {"name", "Audit"}, {"shift_type", "day"}, {"start_time", "09:00"},
                          {"end_time", "17:00"}};
  const Json holidayBody = {{"date", "2032-05-02"}, {"name", "Moved"}};
  const Json absenceBody = {{"code", "AL2"}, {"name", "Annual 2"}, {"export_code", "AL2"}};
  const Json off = {{"is_active", false}};
  // One entry for each write route. The DELETE entry has a null body, which is sent as empty text.
  const std::vector<std::tuple<std::string, std::string, Json>> writes = {
      {"POST", "/shifts", shiftBody},         {"PUT", "/shifts/" + shift, shiftBody},
      {"PUT", "/shifts/" + shift + "/active", off},
      {"POST", "/holidays", holidayBody},     {"PUT", holiday, holidayBody},
      {"DELETE", holiday, nullptr},
      {"POST", "/absence-codes", absenceBody}, {"PUT", absence, absenceBody},
      {"PUT", absence + "/active", off},
  };
  for (const auto& [method, path, body] : writes) {
    HttpResponse r = Admin().Do(method, "/api/v1" + path, body.is_null() ? "" : body.dump(),
                                {{"Content-Type", "application/json"}});
    // Each failure gets the generic 500 text, not the database's message.
    EXPECT_EQ(Refusal(r), "500 something went wrong; please try again") << method << " " << path;
  }
  // Dropping the trigger lets later tests that share this database write audit events again.
  MustExec(Pool(), "DROP TRIGGER refuse_audit ON audit_events");
  // An equal fingerprint shows that each change was rolled back together with its failed audit
  // insert.
  EXPECT_EQ(Fingerprint(), before);
}

}  // namespace
}  // namespace kestrelon::testing
