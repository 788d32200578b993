// The export service on a real database and real files: profiles with their
// versions, defaults and exchange document; export runs with their statuses,
// versions, checksums and manifest; the failures that must leave neither a
// file nor a batch row; concurrent runs of one period; downloads.
#include "export/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "export/files.h"
#include "fixture.h"
#include "support/temp_dir.h"
#include "support/pg.h"

namespace kestrelon::exports {
namespace {

namespace fs = std::filesystem;
using kestrelon::testing::Slurp;
using testing::DaySpec;
using testing::InsertDay;
using testing::InsertPeriod;
using testing::LockPeriod;
using testing::MustExec;
using testing::ReopenPeriod;
using testing::Scalar;

// Returns the sorted file names in dir, or nothing if dir does not exist. "No files" assertions
// therefore hold whether or not a run created the directory.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The database is created once per suite, but each test opens its own pool, truncates every table
// and gets its own temporary directory, so no test sees another test's rows or files.
class ExportServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("export_service")); }

  void SetUp() override {
    pool_ = kestrelon::testing::OpenPool(*url_);
    // CASCADE lets the listed tables be emptied together despite the foreign keys between them.
    MustExec(*pool_,
             "TRUNCATE export_batches, export_code_maps, export_profile_columns, export_profiles, attendance_days, "
             "periods, employees, departments, shift_templates, absence_codes, audit_events, users CASCADE");
    // The clock is fixed at 2026-03-07T19:05:00Z and the zone is America/Jamaica, which is UTC-5.
    // Timestamps are therefore predictable, for example 14:05 local in imported profile names.
    svc_ = std::make_unique<Service>(pool_, dir_, *Zone::Load("America/Jamaica"),
                                     [] { return *ParseRFC3339("2026-03-07T19:05:00Z"); });
    // Users are truncated above, so the admin is inserted again in every test; admin_ is the actor
    // passed to each service call.
    adminID_ = testing::InsertUser(*pool_, "admin");
    admin_ = {adminID_, "admin", "admin"};
    dept_ = kestrelon::testing::InsertDepartment(*pool_, "OPS");
  }

  // A profile with the given columns ("label:source" each).
  models::ExportProfile MakeProfile(const std::string& name, const std::vector<std::string>& cols,
                                    std::function<void(models::ExportProfile&)> edit = nullptr) {
    // The edit callback runs before creation, so it can set defaults such as IsDefault. Each
    // "label:source" spec is split at its first colon. The detail is read back after the columns
    // are added, so Version counts them: two columns give 3.
    models::ExportProfile p;
    p.Name = name;
    if (edit) edit(p);
    auto created = svc_->CreateProfile(admin_, p);
    EXPECT_TRUE(created) << created.error().text();
    for (const auto& spec : cols) {
      models::ExportProfileColumn c;
      c.ExportProfileID = created->ID;
      c.HeaderLabel = spec.substr(0, spec.find(':'));
      c.SourceField = spec.substr(spec.find(':') + 1);
      auto added = svc_->AddColumn(admin_, c);
      EXPECT_TRUE(added) << added.error().text();
    }
    return *svc_->GetProfileDetail(created->ID);
  }

  // Inserts an active full-time employee in the fixture's department and returns the new id as
  // text.
  std::string Employee(const std::string& code, const std::string& first, const std::string& last) {
    return MustExec(*pool_,
                    "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, "
                    "hire_date, status) VALUES ($1, $2, $3, $4, 'full_time', '2020-01-01', 'active') RETURNING id::text",
                    code, first, last, dept_)[0][0]
        .c_str();
  }

  // A locked period of March's first week with two employees' days.
  std::string LockedWeek(const std::string& name = "Mar 2026 / Week 1") {
    // Ann is given code E002 and Bo E001, against insertion order, so the ordering by employee
    // code in the exported files can be seen.
    const std::string ann = Employee("E002", "Ann", "Lee"), bo = Employee("E001", "Bo", "Park");
    // 481 worked and 480 rounded minutes export as 8.02 and 8.00 hours; 7 late minutes.
    InsertDay(*pool_, {.employee = ann, .date = "2026-03-02", .worked = 481, .rounded = 480, .late = 7});
    InsertDay(*pool_, {.employee = ann, .date = "2026-03-03", .status = "absent", .worked = 0, .rounded = 0,
                       .brk = 0, .absent = true});
    // 125 worked and 120 rounded minutes export as 2.08 and 2.00 hours; 355 early-out minutes.
    InsertDay(*pool_, {.employee = bo, .date = "2026-03-03", .worked = 125, .rounded = 120, .earlyOut = 355});
    const std::string period = InsertPeriod(*pool_, name, "2026-03-01", "2026-03-07");
    // Locked by the admin inserted in SetUp.
    LockPeriod(*pool_, period, adminID_);
    return period;
  }

  // Runs sql and reads the first cell of the first row as an integer; the query must return at
  // least one row.
  int64_t Count(const std::string& sql) { return MustExec(*pool_, sql)[0][0].as<int64_t>(); }

  static std::string* url_;
  // tmp_ must be declared before dir_, because members are initialized in declaration order and
  // dir_ is built from tmp_.
  kestrelon::testing::TempDir tmp_;
  std::string dir_ = tmp_ / "exports";
  // Shared with the service, which keeps its own reference to the same pool.
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Service> svc_;
  std::string adminID_, dept_;
  Actor admin_;
};
// Set in SetUpTestSuite and never freed; it lives for the whole test run.
std::string* ExportServiceTest::url_ = nullptr;

// --- profiles -------------------------------------------------------------------

TEST_F(ExportServiceTest, ProfileCreatedWithOnlyANameGetsTheDefaults) {
  // The version, active flag and columns given here are all ignored by creation, as the checks
  // below show.
  models::ExportProfile p;
  p.Name = "  Payroll  ";
  p.Version = 9;
  p.IsActive = false;
  p.Columns = {testing::Column("", "x", "full_name")};
  auto created = svc_->CreateProfile(admin_, p);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->Name, "Payroll");
  EXPECT_EQ(created->Version, 1);
  EXPECT_TRUE(created->IsActive);
  EXPECT_FALSE(created->IsDefault);
  // The concatenated defaults are: per_day, comma, double quote, CRLF, UTF-8, yyyy-MM-dd, HH:mm
  // and decimal_hours.
  EXPECT_EQ(created->Granularity + created->Delimiter + created->QuoteChar + created->LineEnding + created->Encoding +
                created->DateFormat + created->TimeFormat + created->DurationFormat,
            "per_day,\"CRLFUTF-8yyyy-MM-ddHH:mmdecimal_hours");
  EXPECT_FALSE(created->IncludeHeader);
  // Columns in the body are not stored.
  EXPECT_EQ(Count("SELECT count(*) FROM export_profile_columns"), 0);
  // The audit event records the trimmed name.
  EXPECT_EQ(Scalar(*pool_, "SELECT new_values->>'name' FROM audit_events WHERE action = 'export_profile.create'"),
            "Payroll");

  p.Name = " ";
  EXPECT_EQ(svc_->CreateProfile(admin_, p).error().text(), "profile name is required");
  p.Name = "x";
  // Only the exact spellings in the message are accepted; lower-case "utf-8" is refused.
  p.Encoding = "utf-8";
  EXPECT_EQ(svc_->CreateProfile(admin_, p).error().text(), "encoding must be UTF-8 or ASCII");
  // Both refused creations stored nothing; only "Payroll" exists.
  EXPECT_EQ(Count("SELECT count(*) FROM export_profiles"), 1);
}

TEST_F(ExportServiceTest, OnlyOneDefaultProfile) {
  auto a = MakeProfile("A", {}, [](auto& p) { p.IsDefault = true; });
  // Making B the default clears the flag on A, so only one profile is ever the default.
  auto b = MakeProfile("B", {}, [](auto& p) { p.IsDefault = true; });
  auto defaults = [&] {
    return Scalar(*pool_, "SELECT string_agg(name, ',' ORDER BY name) FROM export_profiles WHERE is_default");
  };
  EXPECT_EQ(defaults(), "B");
  a.IsDefault = true;
  // Updating A with the flag set moves the default back to A.
  ASSERT_TRUE(svc_->UpdateProfile(admin_, a.ID, a));
  EXPECT_EQ(defaults(), "A");
  auto list = svc_->ListProfiles();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "A");  // the default first
  // Deleting the default profile leaves no profile as the default; none is promoted in its place.
  ASSERT_TRUE(svc_->DeleteProfile(admin_, a.ID));
  EXPECT_EQ(defaults(), "");
}

TEST_F(ExportServiceTest, EveryColumnAndCodeMapChangeRaisesTheVersion) {
  auto p = MakeProfile("P", {"Code:employee_code", "Name:full_name"});
  // 1 at creation plus 1 for each of the two columns.
  EXPECT_EQ(p.Version, 3);
  ASSERT_EQ(p.Columns.size(), 2u);
  // An order of 0 is the next after the highest.
  EXPECT_EQ(p.Columns[0].ColumnOrder, 1);
  EXPECT_EQ(p.Columns[1].ColumnOrder, 2);
  auto version = [&] { return svc_->GetProfileByID(p.ID)->Version; };

  // An order of 0 given on update is stored as 0, unlike on add, where it means the next place.
  auto col = p.Columns[1];
  col.HeaderLabel = "  Full name ";
  col.ColumnOrder = 0;
  auto updated = svc_->UpdateColumn(admin_, col.ID, col);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->HeaderLabel, "Full name");
  EXPECT_EQ(updated->ColumnOrder, 0);  // an update keeps 0
  // The trimmed label is stored and the version goes from 3 to 4.
  EXPECT_EQ(version(), 4);

  // The map type is given with spaces and is stored trimmed as "shift", as the aggregate below
  // shows.
  models::ExportCodeMap m = testing::CodeMap(p.ID, " shift ", "DAY", "D1");
  auto first = svc_->AddCodeMap(admin_, m);
  ASSERT_TRUE(first) << first.error().text();
  m.ExportCode = "D2";
  // Adding a map with the same type and internal code updates the existing row (same id), not a
  // second one. Both adds raise the version: 4 to 6.
  auto second = svc_->AddCodeMap(admin_, m);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(Scalar(*pool_, "SELECT string_agg(map_type || '/' || internal_code || '=' || export_code, ',') "
                           "FROM export_code_maps"),
            "shift/DAY=D2");
  EXPECT_EQ(version(), 6);
  m.ExportCode = "  D3 ";
  // The export code is stored trimmed, and the version goes to 7.
  auto changed = svc_->UpdateCodeMap(admin_, first->ID, m);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->ExportCode, "D3");
  EXPECT_EQ(version(), 7);
  ASSERT_TRUE(svc_->DeleteCodeMap(admin_, first->ID));
  ASSERT_TRUE(svc_->DeleteColumn(admin_, col.ID));
  // The delete of the code map and the delete of the column raise the version to 9.
  EXPECT_EQ(version(), 9);

  // Rules and unknown rows change nothing.
  m.ExportCode = " ";
  EXPECT_EQ(svc_->AddCodeMap(admin_, m).error().text(), "map_type, internal_code, and export_code are required");
  m.ExportCode = "X";
  m.MapType = "employee";
  EXPECT_EQ(svc_->AddCodeMap(admin_, m).error().text(), "unsupported code map type");
  // The map with this id was deleted above, so the update reports not found.
  EXPECT_TRUE(Is(svc_->UpdateCodeMap(admin_, first->ID, m).error(), ErrNotFound()));
  models::ExportProfileColumn bad = testing::Column(p.ID, "", "full_name");
  EXPECT_EQ(svc_->AddColumn(admin_, bad).error().text(), "header_label is required");
  bad.HeaderLabel = "x";
  bad.SourceField = " ";
  EXPECT_EQ(svc_->AddColumn(admin_, bad).error().text(), "source_field is required");
  bad.SourceField = "full_name";
  // A padding width of 1001 is refused.
  bad.PaddingWidth = 1001;
  EXPECT_EQ(svc_->AddColumn(admin_, bad).error().text(), "invalid export column");
  bad.PaddingWidth = 0;
  // A well-formed id that matches no profile gives not found.
  bad.ExportProfileID = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(Is(svc_->AddColumn(admin_, bad).error(), ErrNotFound()));
  EXPECT_TRUE(Is(svc_->DeleteColumn(admin_, col.ID).error(), ErrNotFound()));
  // None of the refused calls raised the version.
  EXPECT_EQ(version(), 9);
}

TEST_F(ExportServiceTest, DeletionKeepsAProfileThatBatchesWereMadeWith) {
  const std::string period = LockedWeek();
  auto used = MakeProfile("Used", {"Code:employee_code"}, [](auto& p) { p.IsDefault = true; });
  auto unused = MakeProfile("Unused", {"Code:employee_code"});
  // The batch ties "Used" to an export, so deleting it below keeps the row.
  ASSERT_TRUE(svc_->RunExportBatch(admin_, period, used.ID));
  ASSERT_TRUE(svc_->DeleteProfile(admin_, used.ID));
  ASSERT_TRUE(svc_->DeleteProfile(admin_, unused.ID));
  auto summaries = svc_->ListProfileSummaries();
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 1u);
  const auto& s = (*summaries)[0];
  EXPECT_EQ(s.Profile.Name, "Used");
  // The kept profile is deactivated and loses its default flag, yet still shows its column and
  // batch counts in the summaries.
  EXPECT_FALSE(s.Profile.IsActive);
  EXPECT_FALSE(s.Profile.IsDefault);
  EXPECT_EQ(s.ColumnCount, 1);
  EXPECT_EQ(s.BatchCount, 1);
  EXPECT_TRUE(s.LastExportAt.has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM export_profile_columns"), 1);  // the unused one's went with it
  // Profile summaries still include the inactive kept profile, but ListProfiles leaves it out.
  EXPECT_TRUE(svc_->ListProfiles()->empty());
  // The unused profile really was removed, so a second delete finds nothing.
  EXPECT_TRUE(Is(svc_->DeleteProfile(admin_, unused.ID).error(), ErrNotFound()));
  // One audit event for each of the two successful deletes, whether the row was kept or removed.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'export_profile.delete'"), 2);
  // An inactive profile cannot be run.
  EXPECT_EQ(svc_->RunExportBatch(admin_, period, used.ID).error().text(), "export profile is inactive");
}

TEST_F(ExportServiceTest, ImportCopiesAProfileUnderASuffixedName) {
  auto p = MakeProfile("Sage", {"Code:employee_code", "Hours:worked_hours"},
                       [](auto& x) { x.IsDefault = true; });
  ASSERT_TRUE(svc_->AddCodeMap(admin_, testing::CodeMap(p.ID, "shift", "DAY", "D1")));
  auto doc = svc_->ExportProfileJSON(p.ID);
  ASSERT_TRUE(doc);
  // The exchange document repeats the columns and code maps at the top level.
  const Json j = ToJson(*doc);
  // The columns inside "profile" equal the top-level columns array.
  EXPECT_EQ(j["profile"]["columns"], j["columns"]);
  EXPECT_EQ(j["code_maps"].size(), 1u);
  auto parsed = models::FromJson<ProfileExportJSON>(j);
  ASSERT_TRUE(parsed);
  // A repeated map is skipped; columns keep their order as given.
  parsed->CodeMaps.push_back(parsed->CodeMaps[0]);
  // Same type and internal code with another export code; the import keeps the first, so D1 stays.
  parsed->CodeMaps.back().ExportCode = "other";
  parsed->Columns[0].ColumnOrder = 0;

  auto imported = svc_->ImportProfileJSON(admin_, *parsed);
  ASSERT_TRUE(imported) << imported.error().text();
  // 19:05Z is 14:05 in the site zone.
  EXPECT_EQ(imported->Name, "Sage (Imported Mar 07 14:05)");
  EXPECT_EQ(imported->Version, 1);
  EXPECT_TRUE(imported->IsActive);
  // The copy is never the default; the source stays the default, as checked below.
  EXPECT_FALSE(imported->IsDefault);
  EXPECT_NE(imported->ID, p.ID);
  auto stored = svc_->GetProfileDetail(imported->ID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Columns.size(), 2u);
  EXPECT_EQ(stored->Columns[0].ColumnOrder, 0);
  EXPECT_EQ(stored->Columns[0].SourceField, "employee_code");
  ASSERT_EQ(stored->CodeMaps.size(), 1u);
  EXPECT_EQ(stored->CodeMaps[0].ExportCode, "D1");
  EXPECT_EQ(Scalar(*pool_, "SELECT name FROM export_profiles WHERE is_default"), "Sage");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'export_profile.import'"), 1);

  // The first invalid column fails the whole import.
  parsed->Profile.Name = "Fresh";
  // "salary" is not a supported source field.
  parsed->Columns[1].SourceField = "salary";
  EXPECT_EQ(svc_->ImportProfileJSON(admin_, *parsed).error().text(), "unsupported source field");
  // The failed import leaves no profile behind, so nothing from it is kept.
  EXPECT_EQ(Count("SELECT count(*) FROM export_profiles WHERE name = 'Fresh'"), 0);
}

// --- runs ------------------------------------------------------------------------

TEST_F(ExportServiceTest, RunWritesTheLockedDaysExactly) {
  const std::string period = LockedWeek();
  // A day outside the period's lock is not exported.
  InsertDay(*pool_, {.employee = Employee("E003", "Cy", "Do"), .date = "2026-03-09"});
  auto p = MakeProfile("Payroll",
                       {"Code:employee_code", "Name:full_name", "Date:work_date", "Day:day_of_week",
                        "Worked:worked_hours", "Rounded:rounded_worked_hours", "Late:late_minutes",
                        "Early:early_out_minutes", "Absent:absent", "Status:day_status"},
                       [](auto& x) { x.IncludeHeader = true; });
  auto batch = svc_->RunExportBatch(admin_, period, p.ID);
  ASSERT_TRUE(batch) << batch.error().text();

  // Rows are ordered by employee code, then by date. Lines end in CRLF by default. Minutes become
  // hours to two places (481 gives 8.02), late and early-out stay as minutes, and absent is 1 or
  // 0.
  const std::string want =
      "Code,Name,Date,Day,Worked,Rounded,Late,Early,Absent,Status\r\n"
      "E001,Bo Park,2026-03-03,Tuesday,2.08,2.00,0,355,0,present\r\n"
      "E002,Ann Lee,2026-03-02,Monday,8.02,8.00,7,0,0,present\r\n"
      "E002,Ann Lee,2026-03-03,Tuesday,0.00,0.00,0,0,1,absent\r\n";
  // "Mar 2026 / Week 1" becomes "Mar_2026_Week_1", followed by the first 8 characters of the
  // period id and the version.
  EXPECT_EQ(batch->Filename, "export_Mar_2026_Week_1_" + period.substr(0, 8) + "_v1.csv");
  EXPECT_EQ(batch->StoredFilePath, dir_ + "/" + batch->Filename);
  EXPECT_EQ(Slurp(batch->StoredFilePath), want);
  EXPECT_EQ(batch->SHA256Checksum, Sha256Hex(want));
  EXPECT_EQ(batch->RowCount, 3);
  EXPECT_EQ(batch->BatchVersion, 1);
  EXPECT_EQ(batch->ProfileVersion, p.Version);
  EXPECT_EQ(batch->Status, "current");
  // Only the final file is in the directory; no other file remains after the run.
  EXPECT_EQ(Files(dir_), std::vector<std::string>{batch->Filename});

  // A successful run moves the period from locked to exported.
  EXPECT_EQ(Scalar(*pool_, "SELECT status FROM periods WHERE id = $1", period), "exported");
  // Compared as unordered JSON: the database keeps jsonb keys in its own order.
  const auto manifest = nlohmann::json::parse(Scalar(*pool_, "SELECT manifest_json::text FROM export_batches"));
  EXPECT_EQ(manifest, nlohmann::json::parse(R"({"period_id":")" + period +
                                  R"(","period_name":"Mar 2026 / Week 1","profile_id":")" + p.ID +
                                  R"(","profile_version":)" + std::to_string(p.Version) +
                                  R"(,"batch_version":1,"row_count":3,"checksum":")" + Sha256Hex(want) + R"("})"));
  // The run's audit event carries the same document as the batch manifest.
  EXPECT_EQ(nlohmann::json::parse(Scalar(*pool_, "SELECT new_values::text FROM audit_events WHERE action = 'export.run' "
                                      "AND entity_type = 'export_batch' AND entity_id = $1",
                              batch->ID)),
            manifest);
}

TEST_F(ExportServiceTest, SummaryAddsUpEachEmployee) {
  const std::string period = LockedWeek();
  // Ann (E002) gets 61 approved daily overtime minutes on 2026-03-02.
  MustExec(*pool_,
           "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, "
           "status) SELECT id, '2026-03-02', 'DAILY', 61, 61, 'approved' FROM employees WHERE employee_code = 'E002'");
  auto p = MakeProfile("Summary",
                       {"Code:employee_code", "From:work_date", "Day:day_of_week", "Shift:shift_code",
                        "Worked:worked_hours", "Break:break_minutes", "Absent:absent", "Daily:ot_daily_hours",
                        "Total:total_overtime_hours", "Status:day_status"},
                       [](auto& x) {
                         x.Granularity = "summary";
                         x.DurationFormat = "hh_mm";
                         x.LineEnding = "LF";
                         x.DateFormat = "dd/MM/yyyy";
                       });
  auto batch = svc_->RunExportBatch(admin_, period, p.ID);
  ASSERT_TRUE(batch) << batch.error().text();
  // One row per employee, with no header because IncludeHeader was not set. "From" is the earliest
  // date (Ann's 03-02). Day, shift and status are empty. Ann's 481 worked minutes give 08:01 and
  // her one absence counts 1. Her 61 overtime minutes give 01:01, and Bo has 00:00.
  EXPECT_EQ(Slurp(batch->StoredFilePath),
            "E001,03/03/2026,,,02:05,30,0,00:00,00:00,\n"
            "E002,02/03/2026,,,08:01,30,1,01:01,01:01,\n");
  EXPECT_EQ(batch->RowCount, 2);
}

TEST_F(ExportServiceTest, AnEmptyPeriodGivesAHeaderOnly) {
  // A locked period with no attendance days at all.
  const std::string period = InsertPeriod(*pool_, "Empty", "2026-04-01", "2026-04-07", "locked");
  auto p = MakeProfile("P", {"Code:employee_code"}, [](auto& x) { x.IncludeHeader = true; });
  auto batch = svc_->RunExportBatch(admin_, period, p.ID);
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->RowCount, 0);
  // Only the header line, and RowCount is 0.
  EXPECT_EQ(Slurp(batch->StoredFilePath), "Code\r\n");
}

TEST_F(ExportServiceTest, ReExportAndReopenMoveTheStatuses) {
  const std::string period = LockedWeek();
  auto p = MakeProfile("P", {"Code:employee_code"});
  auto statuses = [&] {
    return Scalar(*pool_, "SELECT string_agg(batch_version || ':' || status, ' ' ORDER BY batch_version) "
                          "FROM export_batches");
  };
  ASSERT_TRUE(svc_->RunExportBatch(admin_, period, p.ID));
  // An exported period can be exported again.
  auto second = svc_->RunExportBatch(admin_, period, p.ID);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->BatchVersion, 2);
  EXPECT_EQ(statuses(), "1:superseded 2:current");

  ReopenPeriod(*pool_, period, adminID_);
  // Reopening marks the current batch as superseded_pending, and exporting stays refused until the
  // period is locked again.
  EXPECT_EQ(statuses(), "1:superseded 2:superseded_pending");
  EXPECT_EQ(svc_->RunExportBatch(admin_, period, p.ID).error().text(), "period must be locked before exporting");
  LockPeriod(*pool_, period, adminID_);
  auto third = svc_->RunExportBatch(admin_, period, p.ID);
  ASSERT_TRUE(third);
  // The new run makes version 3 current and turns the pending batch into superseded.
  EXPECT_EQ(statuses(), "1:superseded 2:superseded 3:current");
  // Each version has its own file; the earlier ones stay.
  EXPECT_EQ(Files(dir_).size(), 3u);
}

TEST_F(ExportServiceTest, FailedRunsLeaveNeitherFileNorBatch) {
  const std::string period = LockedWeek();
  // The non-ASCII character makes the ASCII profile fail.
  MustExec(*pool_, "UPDATE employees SET first_name = 'Zoë' WHERE employee_code = 'E001'");
  auto good = MakeProfile("Good", {"Name:full_name"});
  auto ascii = MakeProfile("Ascii", {"Name:full_name"}, [](auto& x) { x.Encoding = "ASCII"; });
  auto empty = MakeProfile("Empty", {});
  const std::string approved = InsertPeriod(*pool_, "Approved", "2026-05-01", "2026-05-07");
  // A user id that is not in the users table; the batch insert is made to fail with it.
  const Actor ghost{"00000000-0000-4000-8000-00000000abcd", "ghost", "admin"};

  struct Case {
    std::string name;
    std::function<Result<models::ExportBatch>()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ascii", [&] { return svc_->RunExportBatch(admin_, period, ascii.ID); },
       "ASCII export contains non-ASCII data; use UTF-8"},
      {"no columns", [&] { return svc_->RunExportBatch(admin_, period, empty.ID); }, "export profile has no columns"},
      {"not locked", [&] { return svc_->RunExportBatch(admin_, approved, good.ID); },
       "period must be locked before exporting"},
      {"unknown profile", [&] { return svc_->RunExportBatch(admin_, period, approved); },
       "export profile not found: not found"},
      {"unknown period", [&] { return svc_->RunExportBatch(admin_, good.ID, good.ID); },
       "period not found: no rows in result set"},
      // The file is written, then the batch insert fails (no such user): the
      // file goes again.
      {"insert fails", [&] { return svc_->RunExportBatch(ghost, period, good.ID); },
       "failed to insert export batch: "},
  };
  // Every failure must leave no file, no batch row and the period still locked.
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
    EXPECT_EQ(Files(dir_), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 0) << c.name;
    EXPECT_EQ(Scalar(*pool_, "SELECT status FROM periods WHERE id = $1", period), "locked") << c.name;
  }

  // An export directory that others may write to is refused before anything is written.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto refused = svc_->RunExportBatch(admin_, period, good.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to save export file: export directory " + dir_ + " is writable by others");
  EXPECT_EQ(Files(dir_), std::vector<std::string>{});
  EXPECT_EQ(Count("SELECT count(*) FROM export_batches"), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_TRUE(svc_->RunExportBatch(admin_, period, good.ID));
}

// Two runs of one period at once: each waits its turn on the period row and
// gets its own version and file, and the later one supersedes the earlier.
TEST_F(ExportServiceTest, ConcurrentRunsOfOnePeriodTakeTurns) {
  const std::string period = LockedWeek();
  auto p = MakeProfile("P", {"Code:employee_code"});
  // This transaction holds the period row's lock, so both runs must block on it until the
  // rollback.
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec("SELECT 1 FROM periods WHERE id = $1::uuid FOR UPDATE", period));
  // Both slots start as failures, so a thread that never assigns its result leaves a failure in
  // place.
  std::vector<Result<models::ExportBatch>> results(2, Fail(Error::Plain("not run")));
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value, so each thread writes its own slot.
    runs.emplace_back([&, i] { results[i] = svc_->RunExportBatch(admin_, period, p.ID); });
  }
  // Both wait on the row lock before the held transaction lets go.
  for (int i = 0; i < 100 && Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                   "AND wait_event_type = 'Lock'") < 2;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  holder->Rollback();
  for (auto& t : runs) t.join();
  ASSERT_TRUE(results[0]) << results[0].error().text();
  ASSERT_TRUE(results[1]) << results[1].error().text();
  // Versions 1 and 2 may belong to either thread.
  std::set<int> versions{results[0]->BatchVersion, results[1]->BatchVersion};
  EXPECT_EQ(versions, (std::set<int>{1, 2}));
  EXPECT_EQ(Files(dir_).size(), 2u);
  for (const auto& r : results) EXPECT_EQ(Sha256Hex(Slurp(r->StoredFilePath)), r->SHA256Checksum);
  EXPECT_EQ(Scalar(*pool_, "SELECT string_agg(batch_version || ':' || status, ' ' ORDER BY batch_version) "
                           "FROM export_batches"),
            "1:superseded 2:current");
  // The schema holds one batch per version of a period.
  auto dup = pool_->Exec(
      "INSERT INTO export_batches (period_id, export_profile_id, profile_version, batch_version, filename, "
      "row_count, sha256_checksum, stored_file_path, manifest_json, created_by) "
      "SELECT period_id, export_profile_id, 1, 1, 'x', 0, 'x', 'x', '{}', created_by FROM export_batches LIMIT 1");
  // 23505 is PostgreSQL's unique_violation: a second version 1 of the same period is refused.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().sqlstate(), "23505");
}

// --- list and download ----------------------------------------------------------------

TEST_F(ExportServiceTest, ListNewestFirstWithinItsLimit) {
  const std::string period = LockedWeek();
  auto a = MakeProfile("A", {"Code:employee_code"}), b = MakeProfile("B", {"Code:employee_code"});
  // Both runs are on one period, so B's batch is version 2 and supersedes A's, even though the
  // profiles differ.
  ASSERT_TRUE(svc_->RunExportBatch(admin_, period, a.ID));
  ASSERT_TRUE(svc_->RunExportBatch(admin_, period, b.ID));
  // A limit of 0 means the default of 200; the newest batch comes first.
  auto all = svc_->ListBatches(std::nullopt, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].BatchVersion, 2);
  EXPECT_EQ((*all)[0].ProfileName, "B");
  EXPECT_EQ((*all)[0].PeriodName, "Mar 2026 / Week 1");
  EXPECT_EQ((*all)[0].CreatedBy, "admin");
  EXPECT_EQ((*all)[0].Status, "current");
  EXPECT_EQ((*all)[1].Status, "superseded");
  auto ofA = svc_->ListBatches(a.ID, 200);
  ASSERT_TRUE(ofA);
  ASSERT_EQ(ofA->size(), 1u);
  EXPECT_EQ((*ofA)[0].ProfileID, a.ID);
  EXPECT_EQ(svc_->ListBatches(std::nullopt, 1)->size(), 1u);

  // Limits outside 1..500 mean 200.
  MustExec(*pool_,
           "INSERT INTO export_batches (period_id, export_profile_id, profile_version, batch_version, filename, "
           "row_count, sha256_checksum, stored_file_path, manifest_json, status, created_by) "
           "SELECT period_id, export_profile_id, 1, 2 + n, 'x', 0, 'x', 'x', '{}', 'superseded', created_by "
           "FROM export_batches, generate_series(1, 300) n WHERE batch_version = 1");
  // 1000 and -1 fall back to 200, while 500 is within range and returns all 302.
  EXPECT_EQ(svc_->ListBatches(std::nullopt, 1000)->size(), 200u);
  EXPECT_EQ(svc_->ListBatches(std::nullopt, -1)->size(), 200u);
  EXPECT_EQ(svc_->ListBatches(std::nullopt, 500)->size(), 302u);
}

TEST_F(ExportServiceTest, DownloadsServeOnlyFilesInsideTheDirectory) {
  const std::string period = LockedWeek();
  auto p = MakeProfile("P", {"Code:employee_code"});
  auto batch = svc_->RunExportBatch(admin_, period, p.ID);
  ASSERT_TRUE(batch);
  auto file = svc_->BatchFile(admin_, batch->ID);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Filename, batch->Filename);
  // The returned path is the canonical form of the stored one.
  EXPECT_EQ(file->Path, fs::canonical(batch->StoredFilePath).string());
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'export.download'"), 1);

  fs::remove(batch->StoredFilePath);
  // A deleted file inside the directory gives file-missing.
  EXPECT_TRUE(Is(svc_->BatchFile(admin_, batch->ID).error(), ErrFileMissing()));
  MustExec(*pool_, "UPDATE export_batches SET stored_file_path = '/etc/passwd'");
  // Paths outside the directory give not found, both for an existing file and for a "../" path
  // that textually starts with dir_. File-missing is never reported for them.
  EXPECT_TRUE(Is(svc_->BatchFile(admin_, batch->ID).error(), ErrNotFound()));
  MustExec(*pool_, "UPDATE export_batches SET stored_file_path = $1", dir_ + "/../outside.csv");
  EXPECT_TRUE(Is(svc_->BatchFile(admin_, batch->ID).error(), ErrNotFound()));
  // A profile id used as a batch id gives not found.
  EXPECT_TRUE(Is(svc_->BatchFile(admin_, p.ID).error(), ErrNotFound()));
}

}  // namespace
}  // namespace kestrelon::exports
