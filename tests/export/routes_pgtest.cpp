// The export routes over real HTTP on the assembled API: administrators
// only, the answers and their member order, every route's messages, the run
// of a period, the batch list and downloads (whole file, deleted file, path
// outside the directory).
#include <gtest/gtest.h>

#include <filesystem>

#include "common/crypto.h"
#include "fixture.h"
#include "support/temp_dir.h"
#include "support/api_fixture.h"
#include "support/pg.h"

namespace kestrelon::testing {
namespace {

namespace fs = std::filesystem;
using exports::testing::DaySpec;
using exports::testing::InsertDay;
using exports::testing::InsertPeriod;
using exports::testing::LockPeriod;
using exports::testing::Scalar;

// Joins the status code and the error text with one space, for example "403 forbidden", so that
// one equality check pins both parts of a refused answer.
std::string Refusal(const HttpResponse& r) { return std::to_string(r.status) + " " + r.ErrorText(); }

// Collects the member names in the order the Json iterator gives them; the tests compare these
// lists with fixed vectors to pin the member order of each answer, not just which members are
// present.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A well-formed UUID that the tests never insert, so a route gets past its id parsing and reaches
// the lookup; it separates "404 not found" from the "400 invalid ... id" that the literal "nope"
// gets.
constexpr char kNoSuchID[] = "6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";

// One server, database and export directory serve every test in the suite and nothing is reset
// between tests. ProfileLifeCycle's count of exactly one profile summary holds only because it is
// the first test, in declared order, to create a profile.
class ExportRoutes : public ::testing::Test {
 protected:
  // The temporary directory comes first because the configured ExportDir lies inside it. The
  // server takes a pool on a fresh database, and the admin client is built from that server.
  static void SetUpTestSuite() {
    tmp_ = new kestrelon::testing::TempDir();
    config::Config cfg = ApiTestConfig();
    cfg.ExportDir = *tmp_ / "exports";
    api_ = new ApiServer(OpenPool(FreshDatabase("export_routes")), cfg);
    admin_ = new HttpClient(api_->Admin());
  }
  // Deletes in the reverse order of creation: the client before the server it talks to, and the
  // server before the directory it writes exports into.
  static void TearDownTestSuite() {
    delete admin_;
    delete api_;
    delete tmp_;
  }

  static db::Pool& Pool() { return api_->pool(); }
  static HttpClient& Admin() { return *admin_; }
  // The same path that SetUpTestSuite put in cfg.ExportDir; the run test compares each batch's
  // stored_file_path against it.
  static std::string Dir() { return *tmp_ / "exports"; }

  // Records a failed creation with EXPECT rather than ASSERT, because ASSERT cannot be used in a
  // function that returns a value. When the answer has no id it returns an empty id, and later
  // calls then fail on their own.
  static std::string CreateProfile(const Json& body) {
    HttpResponse r = Admin().PostJSON("/api/v1/export/profiles", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("id", "");
  }
  // Adds one column to the profile through its route and expects 201; the answer body is not used.
  static void AddColumn(const std::string& profile, const Json& body) {
    HttpResponse r = Admin().PostJSON("/api/v1/export/profiles/" + profile + "/columns", body);
    EXPECT_EQ(r.status, 201) << r.body;
  }

  // A locked period with one employee's day.
  static std::string LockedPeriod(const std::string& name, const std::string& start, const std::string& code) {
    // The department code is "D" plus the employee code, for example "DR1", so each call gets its
    // own department.
    const std::string dept = InsertDepartment(Pool(), "D" + code);
    const std::string emp = InsertEmployee(Pool(), dept, code);
    // 125 worked minutes is 2.0833 hours, which the run test expects as "2.08" in the file.
    InsertDay(Pool(), {.employee = emp, .date = start, .worked = 125});
    // The period starts and ends on the same day, so it covers exactly the one inserted day.
    const std::string period = InsertPeriod(Pool(), name, start, start);
    // Locks the period as the user named admin, with the id read from the users table.
    LockPeriod(Pool(), period, Scalar(Pool(), "SELECT id::text FROM users WHERE username = 'admin'"));
    return period;
  }

  // These are raw pointers set in SetUpTestSuite and freed in TearDownTestSuite; they are shared
  // by every test in the suite.
  static inline kestrelon::testing::TempDir* tmp_ = nullptr;
  static inline ApiServer* api_ = nullptr;
  static inline HttpClient* admin_ = nullptr;
};

// Every route is tried with a valid but unknown id and expects 403, not 404. This shows that the
// role check answers before any row lookup.
TEST_F(ExportRoutes, AdministratorsOnly) {
  HttpClient manager = api_->Manager({});
  const std::string p = std::string("/api/v1/export/profiles/") + kNoSuchID;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/export/profiles"},
      {"POST", "/api/v1/export/profiles"},
      {"GET", p},
      {"PUT", p},
      {"DELETE", p},
      {"GET", p + "/json"},
      {"POST", "/api/v1/export/profiles/import-json"},
      {"POST", p + "/columns"},
      {"PUT", p + "/columns/" + kNoSuchID},
      {"DELETE", p + "/columns/" + kNoSuchID},
      {"POST", p + "/code-maps"},
      {"PUT", p + "/code-maps/" + kNoSuchID},
      {"DELETE", p + "/code-maps/" + kNoSuchID},
      {"GET", "/api/v1/export/batches"},
      {"GET", std::string("/api/v1/export/batches/") + kNoSuchID + "/download"},
      {"POST", std::string("/api/v1/periods/") + kNoSuchID + "/exports"},
  };
  for (const auto& [method, path] : routes) {
    // Each method, GET and DELETE included, is sent a JSON "{}" body, so a missing or malformed
    // body cannot be what causes the refusal.
    HttpResponse r = manager.Do(method, path, "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), "403 forbidden") << method << " " << path;
  }
}

TEST_F(ExportRoutes, ProfileLifeCycle) {
  HttpResponse r = Admin().PostJSON("/api/v1/export/profiles", {{"name", "Sage"}, {"target_system", "Sage 50"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const Json created = r.JSON();
  // Pins the full member order of a created profile as the answer serializes it.
  EXPECT_EQ(Keys(created),
            (std::vector<std::string>{"id", "name", "target_system", "version", "granularity", "delimiter",
                                      "quote_char", "line_ending", "encoding", "include_header", "include_footer",
                                      "date_format", "time_format", "duration_format", "is_active", "is_default",
                                      "created_at", "updated_at"}));
  const std::string id = created["id"];
  const std::string base = "/api/v1/export/profiles/" + id;

  // The body names a different profile in export_profile_id; the check below shows that the id in
  // the path wins.
  r = Admin().PostJSON(base + "/columns",
                       {{"header_label", "Code"}, {"source_field", "employee_code"}, {"padding_width", 6},
                        {"export_profile_id", kNoSuchID}});
  ASSERT_EQ(r.status, 201) << r.body;
  const Json col = r.JSON();
  EXPECT_EQ(col["export_profile_id"], id);  // the path's profile
  // No column_order was sent, so the first column gets order 1.
  EXPECT_EQ(col["column_order"], 1);
  EXPECT_EQ(Keys(col), (std::vector<std::string>{"id", "export_profile_id", "column_order", "header_label",
                                                  "source_field", "padding_width"}));
  r = Admin().PostJSON(base + "/code-maps", {{"map_type", "shift"}, {"internal_code", "DAY"}, {"export_code", "D1"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string mapID = r.JSON()["id"];

  r = Admin().Get(base);
  ASSERT_EQ(r.status, 200);
  Json detail = r.JSON();
  // The version is 3: creation gives 1, the column add gives 2 and the code-map add gives 3.
  EXPECT_EQ(detail["version"], 3);
  EXPECT_EQ(detail["columns"].size(), 1u);
  EXPECT_EQ(detail["code_maps"][0]["export_code"], "D1");

  // With details=1 each summary ends with three counts and still has no columns array; without it
  // the list has neither.
  r = Admin().Get("/api/v1/export/profiles?details=1");
  ASSERT_EQ(r.status, 200);
  const Json summaries = r.JSON();
  ASSERT_EQ(summaries.size(), 1u);
  std::vector<std::string> keys = Keys(summaries[0]);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"column_count", "code_map_count", "batch_count"}));
  EXPECT_EQ(summaries[0]["column_count"], 1);
  EXPECT_FALSE(summaries[0].contains("columns"));
  r = Admin().Get("/api/v1/export/profiles");
  EXPECT_EQ(r.JSON()[0]["name"], "Sage");
  EXPECT_FALSE(r.JSON()[0].contains("columns"));

  // Every field is replaced by an update.
  r = Admin().PutJSON(base, {{"name", "Sage v2"}, {"duration_format", "hh_mm"}, {"is_active", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["version"], 4);
  EXPECT_EQ(r.JSON()["is_active"], false);
  EXPECT_FALSE(r.JSON().contains("target_system"));
  // The profile is now inactive, so the plain list comes back empty.
  EXPECT_EQ(Admin().Get("/api/v1/export/profiles").body, "[]");

  // map_type in an update body is ignored and the stored "shift" stays; only export_code changes.
  r = Admin().PutJSON(base + "/code-maps/" + mapID, {{"map_type", "ignored"}, {"export_code", "D9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["map_type"], "shift");
  EXPECT_EQ(r.JSON()["export_code"], "D9");

  // The exchange document, imported back under a new name.
  r = Admin().Get(base + "/json");
  ASSERT_EQ(r.status, 200);
  const Json doc = r.JSON();
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"profile", "columns", "code_maps"}));
  // Importing the exchange document creates a new profile at version 1. It is active even though
  // its source is inactive, and its name gets the "(Imported ...)" suffix.
  r = Admin().PostJSON("/api/v1/export/profiles/import-json", doc);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(r.JSON()["name"].get<std::string>().starts_with("Sage v2 (Imported "));
  EXPECT_EQ(r.JSON()["version"], 1);
  EXPECT_EQ(r.JSON()["is_active"], true);

  // Each delete answers with the same status document. Once the profile is deleted, reading it
  // gives 404.
  EXPECT_EQ(Admin().Delete(base + "/code-maps/" + mapID).body, R"({"status":"deleted"})");
  EXPECT_EQ(Admin().Delete(base + "/columns/" + col["id"].get<std::string>()).body, R"({"status":"deleted"})");
  EXPECT_EQ(Admin().Delete(base).body, R"({"status":"deleted"})");
  EXPECT_EQ(Refusal(Admin().Get(base)), "404 not found");
}

// Each case gives a method, a path and a body, and expects the exact "status text". Malformed ids
// ("nope") get 400 before any lookup, and well-formed unknown ids get 404.
TEST_F(ExportRoutes, ProfileMessages) {
  const std::string id = CreateProfile({{"name", "Messages"}});
  const std::string base = "/api/v1/export/profiles/" + id;
  const std::string missing = std::string("/api/v1/export/profiles/") + kNoSuchID;
  struct Case {
    std::string method, path;
    Json body;
    std::string want;
  };
  // The first case's body is a JSON string, not an object, so the payload is rejected as invalid.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/export/profiles", "not an object", "400 invalid payload"},
      {"POST", "/api/v1/export/profiles", {{"name", 5}}, "400 invalid payload"},
      {"POST", "/api/v1/export/profiles", {{"name", " "}}, "400 profile name is required"},
      {"POST", "/api/v1/export/profiles", {{"name", "x"}, {"delimiter", "\\t"}}, "400 unsupported delimiter"},
      {"POST", "/api/v1/export/profiles", {{"name", "x"}, {"include_footer", true}},
       "400 footer rows are not supported"},
      {"GET", "/api/v1/export/profiles/nope", nullptr, "400 invalid profile id"},
      {"GET", missing, nullptr, "404 not found"},
      {"PUT", "/api/v1/export/profiles/nope", {{"name", "x"}}, "400 invalid profile id"},
      {"PUT", base, {{"name", Json::array()}}, "400 invalid payload"},
      {"PUT", missing, {{"name", "x"}}, "404 not found"},
      {"DELETE", "/api/v1/export/profiles/nope", nullptr, "400 invalid profile id"},
      {"DELETE", missing, nullptr, "404 not found"},
      {"GET", "/api/v1/export/profiles/nope/json", nullptr, "400 invalid profile id"},
      {"GET", missing + "/json", nullptr, "404 not found"},
      {"POST", "/api/v1/export/profiles/import-json", {{"profile", "x"}}, "400 invalid payload"},
      {"POST", "/api/v1/export/profiles/import-json", {{"columns", Json::array()}}, "400 profile name is required"},
      {"POST", "/api/v1/export/profiles/nope/columns", {{"header_label", "x"}}, "400 invalid profile id"},
      {"POST", base + "/columns", {{"padding_width", "6"}}, "400 invalid payload"},
      {"POST", base + "/columns", {{"header_label", "x"}}, "400 source_field is required"},
      {"POST", base + "/columns", {{"header_label", "x"}, {"source_field", "full_name"}, {"format_pattern", "dd/MM/yyyy"}},
       "400 format overrides support date columns only"},
      {"POST", missing + "/columns", {{"header_label", "x"}, {"source_field", "full_name"}}, "404 not found"},
      {"PUT", base + "/columns/nope", {{"header_label", "x"}}, "400 invalid column id"},
      {"PUT", base + "/columns/" + kNoSuchID, {{"header_label", "x"}, {"source_field", "full_name"}},
       "404 not found"},
      {"DELETE", base + "/columns/nope", nullptr, "400 invalid column id"},
      {"DELETE", base + "/columns/" + kNoSuchID, nullptr, "404 not found"},
      {"POST", base + "/code-maps", {{"map_type", "shift"}}, "400 map_type, internal_code, and export_code are required"},
      {"POST", base + "/code-maps", {{"map_type", "x"}, {"internal_code", "a"}, {"export_code", "b"}},
       "400 unsupported code map type"},
      {"PUT", base + "/code-maps/nope", {{"export_code", "x"}}, "400 invalid code map id"},
      {"PUT", base + "/code-maps/" + kNoSuchID, {{"export_code", " "}}, "400 export_code is required"},
      {"PUT", base + "/code-maps/" + kNoSuchID, {{"export_code", "x"}}, "404 not found"},
      {"DELETE", base + "/code-maps/nope", nullptr, "400 invalid code map id"},
      {"DELETE", base + "/code-maps/" + kNoSuchID, nullptr, "404 not found"},
  };
  // A null body is sent as an empty string and any other body as its JSON text.
  for (const auto& c : cases) {
    const std::string body = c.body.is_null() ? "" : c.body.dump();
    HttpResponse r = Admin().Do(c.method, c.path, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), c.want) << c.method << " " << c.path << " " << body;
  }
  // None of the refused requests above changed the profile, so its version is still 1.
  EXPECT_EQ(Scalar(Pool(), "SELECT version::text FROM export_profiles WHERE id = $1", id), "1");
}

TEST_F(ExportRoutes, RunListAndDownload) {
  // A one-day period named "Run / 1" with the single day of employee R1.
  const std::string period = LockedPeriod("Run / 1", "2026-06-01", "R1");
  const std::string profile = CreateProfile({{"name", "Run"}, {"include_header", true}, {"line_ending", "LF"}});
  // A padding width of 4 turns "R1" into "  R1" in the file, with two leading spaces.
  AddColumn(profile, {{"header_label", "Code"}, {"source_field", "employee_code"}, {"padding_width", 4}});
  AddColumn(profile, {{"header_label", "Hours"}, {"source_field", "worked_hours"}});
  const std::string run = "/api/v1/periods/" + period + "/exports";

  EXPECT_EQ(Refusal(Admin().PostJSON("/api/v1/periods/nope/exports", {{"profile_id", profile}})),
            "400 invalid period id");
  // A profile_id that is not a UUID is reported as a bad request body, not as an invalid profile
  // id.
  EXPECT_EQ(Refusal(Admin().PostJSON(run, {{"profile_id", "nope"}})), "400 invalid request body");
  EXPECT_EQ(Refusal(Admin().Post(run, "[")), "400 invalid request body");
  // An unknown profile is an internal failure.
  EXPECT_EQ(Admin().PostJSON(run, {{"profile_id", kNoSuchID}}).status, 500);
  // This period is inserted without the locked status, so a run on it is refused.
  const std::string approved = InsertPeriod(Pool(), "Approved", "2026-06-10", "2026-06-10");
  EXPECT_EQ(Refusal(Admin().PostJSON("/api/v1/periods/" + approved + "/exports", {{"profile_id", profile}})),
            "400 period must be locked before exporting");

  HttpResponse r = Admin().PostJSON(run, {{"profile_id", profile}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json batch = r.JSON();
  // LF line endings and a header row, as the profile asks. The padded code is quoted and the hours
  // are not; 125 minutes gives 2.08.
  const std::string want = "Code,Hours\n\"  R1\",2.08\n";
  EXPECT_EQ(batch["row_count"], 1);
  EXPECT_EQ(batch["sha256_checksum"], Sha256Hex(want));
  // The filename is built from the period name with "Run / 1" becoming "Run_1", then the first 8
  // characters of the period id, then the batch version.
  EXPECT_EQ(batch["filename"], "export_Run_1_" + period.substr(0, 8) + "_v1.csv");
  EXPECT_EQ(batch["stored_file_path"], Dir() + "/" + batch["filename"].get<std::string>());
  EXPECT_EQ(batch["status"], "current");

  // A limit of 1000 is outside 1..500, which the service test shows falls back to 200; the profile
  // filter alone keeps the list to one batch.
  r = Admin().Get("/api/v1/export/batches?limit=1000&profile_id=" + profile);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.JSON().size(), 1u);
  EXPECT_EQ(Keys(r.JSON()[0]),
            (std::vector<std::string>{"id", "period_id", "period_name", "profile_id", "profile_name",
                                      "profile_version", "batch_version", "filename", "row_count", "sha256_checksum",
                                      "status", "created_by", "created_at"}));
  // created_by holds the username, not the user id.
  EXPECT_EQ(r.JSON()[0]["created_by"], "admin");
  EXPECT_EQ(Refusal(Admin().Get("/api/v1/export/batches?profile_id=nope")), "400 invalid profile id");
  // A well-formed profile id with no batches gives an empty list, not 404.
  EXPECT_EQ(Admin().Get(std::string("/api/v1/export/batches?profile_id=") + kNoSuchID).body, "[]");

  const std::string download = "/api/v1/export/batches/" + batch["id"].get<std::string>() + "/download";
  r = Admin().Get(download);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, want);
  // The served bytes hash to the checksum that was recorded when the batch was made.
  EXPECT_EQ(Sha256Hex(r.body), batch["sha256_checksum"]);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + batch["filename"].get<std::string>() + "\"");
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  // The download above is the only one so far, so exactly one download audit event exists.
  EXPECT_EQ(Scalar(Pool(), "SELECT count(*)::text FROM audit_events WHERE action = 'export.download'"), "1");

  EXPECT_EQ(Refusal(Admin().Get("/api/v1/export/batches/nope/download")), "400 invalid batch id");
  EXPECT_EQ(Refusal(Admin().Get(std::string("/api/v1/export/batches/") + kNoSuchID + "/download")), "404 not found");

  // A path outside the export directory is never served.
  const std::string stored = batch["stored_file_path"];
  // With the row pointing at a real file outside the export directory the answer is 404. The path
  // is then restored, so the next case tests the deleted file and not the path check.
  MustExec(Pool(), "UPDATE export_batches SET stored_file_path = '/etc/passwd' WHERE id = $1",
           batch["id"].get<std::string>());
  EXPECT_EQ(Refusal(Admin().Get(download)), "404 not found");
  MustExec(Pool(), "UPDATE export_batches SET stored_file_path = $2 WHERE id = $1", batch["id"].get<std::string>(),
           stored);
  // A file deleted from the disk is reported as missing.
  fs::remove(stored);
  r = Admin().Get(download);
  // A missing file is a 404 with its own code, file_missing, which keeps it apart from an unknown
  // batch.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"the export file is no longer on the server","code":"file_missing"})");
}

}  // namespace
}  // namespace kestrelon::testing
