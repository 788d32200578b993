// The employee import over real HTTP with the whole API assembled, against
// PostgreSQL: reading uploaded CSV files for the preview, the preview/commit
// round trip, each row check of the commit, and commits that fail leaving
// the register, the mappings and the audit trail as they were.
#include <gtest/gtest.h>

#include "employee/import.h"
#include "log/log.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::employee {
namespace {

using testing::HttpClient;
using testing::HttpResponse;
using testing::MustExec;

// This boundary appears both in every body Multipart builds and in kFormHeaders. The two must
// match, or the server cannot split the parts.
constexpr char kBoundary[] = "ksImportBoundary7";

// A multipart/form-data body with one part of the given field name.
std::string Multipart(const std::string& field, const std::string& content) {
  // The body holds one part with a fixed file name and a text/csv type, followed by the closing
  // boundary. Only the field name and the content vary.
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"people.csv\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

const testing::HeaderList kFormHeaders = {
    {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};

// The row has all nine keys a preview row carries, with the optional ones empty. Tests change only
// the key they are about; department defaults to "OPS", the code inserted in SetUp.
Json Row(const std::string& code, const std::string& department = "OPS") {
  return {{"employee_code", code}, {"first_name", "First"}, {"last_name", "Last"}, {"department_code", department},
          {"position_code", ""},   {"employment_type", ""}, {"hire_date", ""},      {"status", ""},
          {"clock_user_code", ""}};
}

// The fixture gives one database per suite, emptied and reseeded before each test, plus a fresh
// API server over it.
class ImportTest : public ::testing::Test {
 protected:
  // The database is created once for the whole suite. Each test opens its own pool to it through
  // this URL.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("employee_import")); }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    MustExec(*pool_, "DROP TRIGGER IF EXISTS refuse_audit ON audit_events");  // left by a failed test
    // Every table an import or a login may touch is emptied. CASCADE also clears dependent rows,
    // so each test starts from the same seed.
    MustExec(*pool_,
             "TRUNCATE audit_events, device_user_mappings, employees, positions, departments, sessions, "
             "user_departments, user_permissions, users CASCADE");
    // The server is built only after the tables are emptied, on the same pool the test queries.
    api_ = std::make_unique<testing::ApiServer>(pool_);
    ops_ = testing::InsertDepartment(*pool_, "OPS");
    // This department is inactive and its code is in mixed case. The commit test assigns it
    // through the CSV cell "closed", showing that an inactive department is accepted and the code
    // is matched regardless of letter case.
    closed_ = MustExec(*pool_,
                       "INSERT INTO departments (code, name, is_active) VALUES ('Closed', 'Closed', false) "
                       "RETURNING id::text")[0][0]
                  .c_str();
    // The CLERK position is matched later from the CSV cell "clerk". Its id lets the reimport test
    // set a position to be cleared.
    clerk_ = MustExec(*pool_, "INSERT INTO positions (code, name) VALUES ('CLERK', 'Clerk') RETURNING id::text")[0][0]
                 .c_str();
  }
  // The server is stopped at the end of each test, before the next SetUp truncates the tables.
  void TearDown() override { api_.reset(); }

  HttpResponse Preview(HttpClient& client, const std::string& csv) {
    return client.Post("/api/v1/employees/import/preview", Multipart("file", csv), kFormHeaders);
  }
  HttpResponse Commit(HttpClient& client, const Json& rows) {
    return client.PostJSON("/api/v1/employees/import/commit", Json{{"rows", rows}});
  }
  // Everything an import may write, as one text to compare before and after.
  std::string State() {
    // Employees are sorted by code, followed by the mapping count and the audit event count. Login
    // events are left out, so only an import's writes change the text. With nothing stored, the
    // result is " / 0 / 0".
    return MustExec(*pool_,
                    "SELECT (SELECT COALESCE(string_agg(employee_code || '|' || first_name || '|' || last_name || '|' "
                    "|| status || '|' || hire_date || '|' || COALESCE(termination_date::text, '-'), ',' ORDER BY "
                    "employee_code), '') FROM employees) || ' / ' || (SELECT count(*) FROM device_user_mappings) || "
                    "' / ' || (SELECT count(*) FROM audit_events WHERE action NOT LIKE 'user.login%')")[0][0]
        .c_str();
  }
  // Today's date in UTC is used where an import fills a date itself: a missing hire date and the
  // termination date of a newly terminated employee.
  std::string Today() { return FormatDate(Zone::UTC().DateOf(SystemNow())); }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<testing::ApiServer> api_;
  std::string ops_, closed_, clerk_;
};
std::string* ImportTest::url_ = nullptr;

// ---------------------------------------------------------------- preview

TEST_F(ImportTest, PreviewReadsColumnsByNameAndNumbersRowsFromTwo) {
  // E2 already exists, so its CSV row lands in to_update rather than to_create.
  testing::InsertEmployee(*pool_, ops_, "E2");
  HttpClient admin = api_->Admin();
  const std::string before = State();
  // Names in capitals with blanks, in any order; an unknown column; "status"
  // twice (the later wins); no clock_user_code column; cells trimmed.
  const std::string csv =
      " LAST_NAME ,Employee_Code,First_Name,department_code,notes,Status,status,hire_date\n"
      "Lee, E1 ,Ann,ops,x,ignored, Active ,2024-01-02\n"
      "Ray,E2,Sam,OPS,,,inactive,\n"
      "Kim,,Jo,OPS,,,,\n"
      "\"\",E4,Al,OPS,,,,\n"
      "Day,E5,Bo,  ,,,,\n"
      "\n"  // rows keep the number of the line they start on
      "\"Two\nLines\",,Cy,OPS,,,,\n"
      "Fay,E8,,OPS,,,,\n";
  HttpResponse r = Preview(admin, csv);
  ASSERT_EQ(r.status, 200) << r.body;
  // Cells come back trimmed but not otherwise changed: "ops" and "Active" keep their case. The
  // notes column and the first status column leave no trace.
  EXPECT_EQ(r.JSON(), Json::parse(R"({
    "to_create": [{"employee_code": "E1", "first_name": "Ann", "last_name": "Lee", "department_code": "ops",
                   "position_code": "", "employment_type": "", "hire_date": "2024-01-02", "status": "Active",
                   "clock_user_code": ""}],
    "to_update": [{"employee_code": "E2", "first_name": "Sam", "last_name": "Ray", "department_code": "OPS",
                   "position_code": "", "employment_type": "", "hire_date": "", "status": "inactive",
                   "clock_user_code": ""}],
    "errors": ["Row 4: missing employee_code", "Row 5 (E4): first_name and last_name are required",
               "Row 6 (E5): department_code is required", "Row 8: missing employee_code",
               "Row 10 (E8): first_name and last_name are required"]})"));
  // Compared with the snapshot taken before the upload, the preview has written nothing.
  EXPECT_EQ(State(), before);  // the preview writes nothing
}

TEST_F(ImportTest, PreviewCodeFallsBackToEmpCodeAndListsAreNullWhenEmpty) {
  HttpClient admin = api_->Admin();
  // Each case is a CSV text and the whole preview answer expected for it. Lists with no entries
  // must be JSON null, not empty arrays.
  struct Case {
    std::string name, csv;
    std::string want;
  } cases[] = {
      {"emp_code column", "emp_code,first_name,last_name,department_code\nX1,A,B,OPS\n",
       R"({"to_create": [{"employee_code": "X1", "first_name": "A", "last_name": "B", "department_code": "OPS",
           "position_code": "", "employment_type": "", "hire_date": "", "status": "", "clock_user_code": ""}],
           "to_update": null, "errors": null})"},
      {"empty employee_code cell uses emp_code",
       "employee_code,emp_code,first_name,last_name,department_code\n,X2,A,B,OPS\n",
       R"({"to_create": [{"employee_code": "X2", "first_name": "A", "last_name": "B", "department_code": "OPS",
           "position_code": "", "employment_type": "", "hire_date": "", "status": "", "clock_user_code": ""}],
           "to_update": null, "errors": null})"},
      // Spreadsheet exports with a byte-order mark keep it on the first name:
      // that column is then not "employee_code".
      {"byte-order mark kept", "\xEF\xBB\xBF" "employee_code,first_name,last_name,department_code\nX3,A,B,OPS\n",
       R"({"to_create": null, "to_update": null, "errors": ["Row 2: missing employee_code"]})"},
      {"quoted cells and CRLF", "employee_code,first_name,last_name,department_code\r\n\"X4\",\"O'Neil, Jr\",\"B\"\"B\",OPS\r\n",
       R"({"to_create": [{"employee_code": "X4", "first_name": "O'Neil, Jr", "last_name": "B\"B",
           "department_code": "OPS", "position_code": "", "employment_type": "", "hire_date": "", "status": "",
           "clock_user_code": ""}], "to_update": null, "errors": null})"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Preview(admin, c.csv);
    // A non-200 answer stops the test and names the case that produced it.
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    EXPECT_EQ(r.JSON(), Json::parse(c.want)) << c.name;
  }
}

// Each upload below is refused: 400 with a named message for an empty CSV or a missing file part,
// and 500 for a body the reader cannot parse.
TEST_F(ImportTest, MalformedUploadsAreRefusedAndChangeNothing) {
  HttpClient admin = api_->Admin();
  const std::string before = State();
  const std::string header = "employee_code,first_name,last_name,department_code\n";
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // empty: the generic server error
  } cases[] = {
      {"header only", Multipart("file", header), 400, "CSV is empty or missing headers"},
      {"empty file", Multipart("file", ""), 400, "CSV is empty or missing headers"},
      {"too many fields", Multipart("file", header + "E1,A,B,OPS,extra\n"), 500, ""},
      {"too few fields", Multipart("file", header + "E1,A,B\n"), 500, ""},
      {"unbalanced quote", Multipart("file", header + "E1,\"A,B,OPS\n"), 500, ""},
      {"bare quote", Multipart("file", header + "E1,A\"x,B,OPS\n"), 500, ""},
      {"binary file", Multipart("file", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16)), 500, ""},
      {"latin-1 text", Multipart("file", header + "E1,Zo\xEB,B,OPS\n"), 500, ""},
      {"no file part", Multipart("other", header + "E1,A,B,OPS\n"), 400, "missing csv file"},
      {"not a form", "employee_code\nE1\n", 400, "missing csv file"},
  };
  // Every body is posted with the multipart headers, even "not a form". Its refusal therefore
  // comes from the missing file part, not from a missing content type.
  for (const auto& c : cases) {
    HttpResponse r = admin.Post("/api/v1/employees/import/preview", c.body, kFormHeaders);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // The message is checked only where the case names one; 500 answers carry the generic server
    // error.
    if (!c.error.empty()) {
      EXPECT_EQ(r.ErrorText(), c.error) << c.name;
    }
  }
  // Over the 4 MiB request limit: refused before reading.
  std::string big = header;
  while (big.size() <= (4u << 20)) big += "E1,A,B,OPS\n";
  // The loop stops once the body text passes 4 MiB. The request is refused with 413 before any CSV
  // is read.
  EXPECT_EQ(admin.Post("/api/v1/employees/import/preview", Multipart("file", big), kFormHeaders).status, 413);
  // None of the refused uploads, including the oversized one, changed employees, mappings or audit
  // events.
  EXPECT_EQ(State(), before);
}

// A manager, even one with access to OPS, gets 403 on both endpoints. A client with no session
// gets 401 on commit.
TEST_F(ImportTest, ImportIsForAdministratorsOnly) {
  HttpClient manager = api_->Manager({ops_});
  const std::string csv = "employee_code,first_name,last_name,department_code\nE1,A,B,OPS\n";
  EXPECT_EQ(Preview(manager, csv).status, 403);
  EXPECT_EQ(Commit(manager, Json::array({Row("E1")})).status, 403);
  EXPECT_EQ(api_->Client().Post("/api/v1/employees/import/commit", "{}").status, 401);
  // " / 0 / 0" means no employee, no mapping and no audit event other than logins was written.
  EXPECT_EQ(State(), " / 0 / 0");
}

// ---------------------------------------------------------------- commit

TEST_F(ImportTest, PreviewRowsCommitInOneTransactionWithOneAuditEvent) {
  // E2 exists before the import and carries a preferred name and a work e-mail that the CSV has no
  // columns for. The check on E2 later shows the update keeps them.
  const std::string e2 = testing::InsertEmployee(*pool_, ops_, "E2");
  MustExec(*pool_, "UPDATE employees SET preferred_name = 'Sammy', work_email = 's@x.org' WHERE id = $1", e2);
  HttpClient admin = api_->Admin();
  const std::string csv =
      "employee_code,first_name,last_name,department_code,position_code,employment_type,hire_date,status,"
      "clock_user_code\n"
      "E1,Ann,Lee,ops,clerk,Part-Time,2024-01-02,,101\n"
      "E2,Sam,Ray,closed,,contractor,,Terminated,\n"
      "E3,Bo,Day,OPS,,,,,\n";
  HttpResponse preview = Preview(admin, csv);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The commit sends exactly the rows the preview returned, creates first, then updates.
  const Json sorted = preview.JSON();
  Json rows = sorted["to_create"];
  for (const auto& row : sorted["to_update"]) rows.push_back(row);
  ASSERT_EQ(rows.size(), 3u);

  HttpResponse r = Commit(admin, rows);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer counts E1 and E3 as created and E2 as updated.
  EXPECT_EQ(r.JSON(), Json::parse(R"({"created": 2, "updated": 1})"));

  // This builds one '|'-joined line per employee, with '-' for a missing position, termination
  // date, preferred name or e-mail.
  auto employee = [&](const std::string& code) {
    return std::string(MustExec(*pool_,
                                "SELECT first_name || '|' || last_name || '|' || d.code || '|' || "
                                "COALESCE(p.code, '-') || '|' || employment_type || '|' || hire_date || '|' || "
                                "status || '|' || COALESCE(termination_date::text, '-') || '|' || "
                                "COALESCE(preferred_name, '-') || '|' || COALESCE(work_email, '-') "
                                "FROM employees e JOIN departments d ON d.id = e.department_id "
                                "LEFT JOIN positions p ON p.id = e.position_id WHERE employee_code = $1",
                                code)[0][0]
                           .c_str());
  };
  // The cells "ops", "clerk" and "Part-Time" are stored as OPS, CLERK and part-time. An empty
  // status becomes active.
  EXPECT_EQ(employee("E1"), "Ann|Lee|OPS|CLERK|part-time|2024-01-02|active|-|-|-");
  // Updated: names, the inactive department (any letter case), type, status
  // and today's termination; the stored hire date and the other details kept.
  EXPECT_EQ(employee("E2"), "Sam|Ray|Closed|-|contractor|2020-01-01|terminated|" + Today() + "|Sammy|s@x.org");
  // E3 gave no type, hire date or status, so it gets full-time, today's date and active.
  EXPECT_EQ(employee("E3"), "Bo|Day|OPS|-|full-time|" + Today() + "|active|-|-|-");
  // E1's clock code, mapped on every device.
  EXPECT_EQ(MustExec(*pool_,
                     "SELECT count(*) FROM device_user_mappings m JOIN employees e ON e.id = m.employee_id "
                     "WHERE e.employee_code = 'E1' AND m.clock_user_code = '101' AND m.device_id IS NULL "
                     "AND m.valid_to IS NULL")[0][0]
                .as<int>(),
            1);
  // One import event; no per-employee events.
  auto events = MustExec(*pool_,
                         "SELECT action || '|' || entity_type || '|' || entity_id || '|' || COALESCE(new_values::text, "
                         "'') FROM audit_events WHERE action LIKE 'employee%' ORDER BY id");
  // Exactly one employee event is written for the whole import.
  ASSERT_EQ(events.size(), 1u);
  // The entity id is the row count followed by "_rows", and the new values repeat the counts of
  // the answer.
  EXPECT_EQ(std::string(events[0][0].c_str()), "employee.import|employee_import|3_rows|{\"created\": 2, \"updated\": 1}");
}

TEST_F(ImportTest, ReimportKeepsOrClearsDatesByStatus) {
  HttpClient admin = api_->Admin();
  // Both employees start with the seeded hire date of 2020-01-01 and a termination date of
  // 2025-06-30.
  const std::string a = testing::InsertEmployee(*pool_, ops_, "A", std::string("2025-06-30"));
  const std::string b = testing::InsertEmployee(*pool_, ops_, "B", std::string("2025-06-30"));
  // The UPDATE has no WHERE clause, so both employees become terminated and get the CLERK
  // position. Row() sends an empty position_code, and both end with no position.
  MustExec(*pool_, "UPDATE employees SET status = 'terminated', position_id = $1", clerk_);
  Json ra = Row("A"), rb = Row("B");
  ra["status"] = "terminated";  // already terminated: its date stays
  rb["status"] = "active";      // back to active: the date goes
  rb["hire_date"] = " 2021-05-05 ";
  ASSERT_EQ(Commit(admin, Json::array({ra, rb})).status, 200);
  auto state = [&](const std::string& id) {
    return std::string(MustExec(*pool_,
                                "SELECT status || '|' || hire_date || '|' || COALESCE(termination_date::text, '-') || "
                                "'|' || (position_id IS NULL) FROM employees WHERE id = $1",
                                id)[0][0]
                           .c_str());
  };
  // A still-terminated employee keeps its stored termination date, and its hire date stays because
  // the row's hire_date is empty.
  EXPECT_EQ(state(a), "terminated|2020-01-01|2025-06-30|true");
  // Going back to active clears the termination date. The trimmed hire date of the row replaces
  // the stored one.
  EXPECT_EQ(state(b), "active|2021-05-05|-|true");
}

TEST_F(ImportTest, ClockCodeOfAnotherEmployeeMovesToTheImportedOne) {
  HttpClient admin = api_->Admin();
  const std::string other = testing::InsertEmployee(*pool_, ops_, "OTHER");
  // OTHER holds clock code 55, with no device and no end date, from 2024-01-01.
  testing::InsertMapping(*pool_, "55", other, std::nullopt, "2024-01-01");
  Json row = Row("NEW");
  // The blanks around the code are trimmed before it is matched against the existing mapping.
  row["clock_user_code"] = " 55 ";
  ASSERT_EQ(Commit(admin, Json::array({row})).status, 200);
  auto mappings = MustExec(*pool_,
                           "SELECT e.employee_code || '|' || m.valid_from || '|' || COALESCE(m.valid_to::text, '-') "
                           "FROM device_user_mappings m JOIN employees e ON e.id = m.employee_id "
                           "WHERE m.clock_user_code = '55' ORDER BY m.valid_from");
  ASSERT_EQ(mappings.size(), 2u);
  // The old mapping is closed on the day before the new one starts. The two periods for code 55
  // are then ordered by valid_from.
  const std::string yesterday = FormatDate(Zone::UTC().DateOf(SystemNow()) - std::chrono::days{1});
  EXPECT_EQ(std::string(mappings[0][0].c_str()), "OTHER|2024-01-01|" + yesterday);
  EXPECT_EQ(std::string(mappings[1][0].c_str()), "NEW|" + Today() + "|-");
}

// The first bad row refuses the whole commit: the rows before it are not
// written either.
TEST_F(ImportTest, FirstBadRowRefusesTheWholeCommit) {
  HttpClient admin = api_->Admin();
  testing::InsertEmployee(*pool_, ops_, "KEEP");
  const std::string before = State();
  // The row is taken by value, so each call changes a copy of the base Row().
  auto with = [](Json row, const std::string& key, const std::string& value) {
    row[key] = value;
    return row;
  };
  struct Case {
    std::string name;
    Json rows;
    std::string error;
  } cases[] = {
      {"duplicate after trimming", Json::array({Row("D1"), Row("D2"), Row(" D1 ")}),
       "Row 3 (D1): duplicate employee_code in import"},
      {"no code", Json::array({Row("D1"), Row("  ")}), "Row 2 (?): employee_code is required"},
      {"no first name", Json::array({with(Row("D1"), "first_name", " ")}),
       "Row 1 (D1): first_name and last_name are required"},
      {"no last name", Json::array({Row("D1"), with(Row("D2"), "last_name", "")}),
       "Row 2 (D2): first_name and last_name are required"},
      {"unknown department, as sent", Json::array({Row("D1"), Row("D2", " SALES ")}),
       "Row 2 (D2): unknown department_code ' SALES '"},
      {"unknown position, trimmed", Json::array({with(Row("D1"), "position_code", " boss ")}),
       "Row 1 (D1): unknown position_code 'boss'"},
      {"employment type, as sent", Json::array({with(Row("D1"), "employment_type", "full_time ")}),
       "Row 1 (D1): invalid employment_type 'full_time '"},
      {"status, as sent", Json::array({with(Row("D1"), "status", "Retired")}), "Row 1 (D1): invalid status 'Retired'"},
      {"hire date, trimmed", Json::array({with(Row("D1"), "hire_date", " 02/01/2024 ")}),
       "Row 1 (D1): hire_date '02/01/2024' must be YYYY-MM-DD"},
      {"impossible date", Json::array({with(Row("D1"), "hire_date", "2024-02-30")}),
       "Row 1 (D1): hire_date '2024-02-30' must be YYYY-MM-DD"},
      {"no rows", Json::array(), "import between 1 and 5000 rows"},
      {"rows missing", Json(), "import between 1 and 5000 rows"},
  };
  // The "rows missing" case posts {} with no rows key at all, which gets the same row-count error
  // as an empty array.
  for (const auto& c : cases) {
    HttpResponse r = c.rows.is_null() ? admin.PostJSON("/api/v1/employees/import/commit", Json::object())
                                      : Commit(admin, c.rows);
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    EXPECT_EQ(r.JSON(), Json({{"error", c.error}})) << c.name;
    // The snapshot is compared after every case. Rows before the bad one, such as D1, must not be
    // stored either.
    EXPECT_EQ(State(), before) << c.name;
  }

  Json many = Json::array();
  // 5001 rows is one more than the limit in the message, and the commit is refused before any row
  // is written.
  for (int i = 0; i < 5001; ++i) many.push_back(Row("M" + std::to_string(i)));
  HttpResponse r = Commit(admin, many);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "import between 1 and 5000 rows");

  // These bodies are not JSON, have rows as a string, or have a number as the code. Each gets the
  // same 400 as a body that cannot be read.
  for (const std::string body : {"not json", R"({"rows": "E1"})", R"({"rows": [{"employee_code": 7}]})"}) {
    HttpResponse b = admin.Post("/api/v1/employees/import/commit", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(b.status, 400) << body;
    EXPECT_EQ(b.ErrorText(), "invalid request body") << body;
  }
  EXPECT_EQ(State(), before);
}

// A database failure after rows, mappings and all were written (here the
// audit write) rolls every one of them back.
TEST_F(ImportTest, FailingAuditWriteUndoesTheWholeImport) {
  HttpClient admin = api_->Admin();
  const std::string other = testing::InsertEmployee(*pool_, ops_, "OTHER");
  testing::InsertMapping(*pool_, "55", other, std::nullopt, "2024-01-01");
  const std::string before = State();
  // The trigger raises only for the employee.import action, so other audit writes pass. The import
  // fails at its own audit event, after its rows and mappings were written.
  MustExec(*pool_,
           "CREATE OR REPLACE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN IF NEW.action = 'employee.import' THEN RAISE EXCEPTION 'audit trail unavailable'; END IF; "
           "RETURN NEW; END$$");
  MustExec(*pool_,
           "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  // The three rows move OTHER's clock code, terminate OTHER and create two employees, so every
  // kind of write is present when the failure comes.
  Json moved = Row("NEW");
  moved["clock_user_code"] = "55";
  Json updated = Row("OTHER");
  updated["status"] = "terminated";
  HttpResponse r = Commit(admin, Json::array({moved, updated, Row("NEW2")}));
  EXPECT_EQ(r.status, 500) << r.body;
  // The trigger is dropped here so later tests see normal audit writes. SetUp drops it as well
  // when a test stops before this line.
  MustExec(*pool_, "DROP TRIGGER refuse_audit ON audit_events");
  EXPECT_EQ(State(), before);
  // Only OTHER's original open mapping is left. Closing it and opening one for NEW were both
  // undone.
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM device_user_mappings WHERE valid_to IS NULL")[0][0].as<int>(), 1);
}

// A large import reports its progress in the log every 1,000 rows; the
// answers carry the counts.
TEST_F(ImportTest, LargeImportLogsItsProgress) {
  std::vector<std::string> lines;
  // Only lines about the import are captured, into a vector local to this test.
  log::SetSink([&](std::string_view line) {
    if (line.find("employee import") != std::string_view::npos) lines.emplace_back(line);
  });
  std::string csv = "employee_code,first_name,last_name,department_code\n";
  for (int i = 0; i < 2500; ++i) csv += "L" + std::to_string(i) + ",A,B,OPS\n";
  // This calls the service directly, without HTTP, so the 4 MiB request limit plays no part.
  const Service svc(pool_, Zone::UTC());
  auto preview = ImportCSVPreview(svc, csv);
  ASSERT_TRUE(preview) << preview.error().text();
  ASSERT_EQ(preview->ToCreate.size(), 2500u);
  auto counts = ImportCSVCommit(svc, models::Actor{"", "importer", "admin"}, preview->ToCreate);
  // The sink is reset before the assertions below. An assertion that fails and returns can then
  // not leave the sink writing into the destroyed vector.
  log::SetSink(nullptr);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->Created, 2500);
  // With 2500 rows, each of the two steps logs at 1000 and 2000 rows: four lines. The last line is
  // the writing step's report at 2000.
  ASSERT_EQ(lines.size(), 4u);  // 1000 and 2000 rows of each step
  EXPECT_NE(lines[0].find("\"rows\":1000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"of\":2500"), std::string::npos) << lines[0];
  EXPECT_NE(lines[3].find("rows written"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("\"rows\":2000"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace kestrelon::employee
