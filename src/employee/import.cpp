// The employee import: reading the CSV file for the preview, and the commit.
#include "employee/import.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "audit/audit.h"
#include "common/text.h"
#include "csv/reader.h"
#include "db/params.h"
#include "log/log.h"

namespace kestrelon::employee {

namespace {

// Progress of a long import goes to the log every this many rows.
constexpr size_t kProgressEvery = 1000;

// Which of $1 (a text[] of codes) are in the register, in one round trip.
constexpr std::string_view kExistingCodes =
    "SELECT DISTINCT employee_code FROM employees WHERE employee_code = ANY($1::text[])";

// The same for the commit, with the ids; the rows stay locked until the
// commit so that a concurrent change cannot slip between check and write.
constexpr std::string_view kLockExisting = R"sql(
SELECT employee_code, id::text FROM employees WHERE employee_code = ANY($1::text[])
ORDER BY id FOR UPDATE)sql";

// The ORDER BY is what makes CodeIndex keep the earliest row of a repeated code: created_at first,
// then id to break ties.
constexpr std::string_view kDepartmentCodes = "SELECT code, id::text FROM departments ORDER BY created_at, id";
constexpr std::string_view kPositionCodes = "SELECT code, id::text FROM positions ORDER BY created_at, id";

// ImportCSVCommit passes today for $7 when the row has no hire date, and $9 is null unless the
// status is terminated.
constexpr std::string_view kInsert = R"sql(
INSERT INTO employees (employee_code, first_name, last_name, department_id, position_id, employment_type, hire_date,
                       status, termination_date)
VALUES ($1, $2, $3, $4::uuid, $5::uuid, $6, $7::date, $8, $9::date)
RETURNING id::text)sql";

// Hire date kept when none is given; a termination date already set is kept
// while the employee stays terminated, and cleared for any other status.
constexpr std::string_view kUpdate = R"sql(
UPDATE employees
SET first_name = $2, last_name = $3, department_id = $4::uuid, position_id = $5::uuid, employment_type = $6,
    hire_date = COALESCE($7::date, hire_date), status = $8,
    termination_date = CASE WHEN $8 = 'terminated' THEN COALESCE(termination_date, $9::date) END,
    updated_at = now()
WHERE id = $1::uuid)sql";

// Returns an owned string, so the trimmed cell does not point into the record it came from.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The header's column names (trimmed, lower case) to their positions; a name
// given twice is the later column.
class Columns {
 public:
  explicit Columns(const csv::Record& header) {
    // Keys are trimmed and lower-cased, so a header cell " Employee_Code " is found by the lookup
    // name "employee_code".
    for (size_t i = 0; i < header.size(); ++i) index_[ToLower(TrimSpace(header[i]))] = i;
  }
  // The trimmed cell of a column; empty when the file has no such column.
  std::string Cell(const csv::Record& record, std::string_view name) const {
    auto it = index_.find(std::string(name));
    // A record with fewer cells than the header reads its missing trailing columns as empty
    // instead of failing.
    if (it == index_.end() || it->second >= record.size()) return {};
    return Trimmed(record[it->second]);
  }

 private:
  std::map<std::string, size_t> index_;
};

// Fields are found by header name, so the column order in the file does not matter; every field is
// a trimmed string, still unchecked here.
ImportRow RowOf(const Columns& cols, const csv::Record& record) {
  ImportRow row;
  row.EmployeeCode = cols.Cell(record, "employee_code");
  // emp_code is read only when employee_code is absent or blank in this record.
  if (row.EmployeeCode.empty()) row.EmployeeCode = cols.Cell(record, "emp_code");
  row.FirstName = cols.Cell(record, "first_name");
  row.LastName = cols.Cell(record, "last_name");
  row.DepartmentCode = cols.Cell(record, "department_code");
  row.PositionCode = cols.Cell(record, "position_code");
  row.EmploymentType = cols.Cell(record, "employment_type");
  row.HireDate = cols.Cell(record, "hire_date");
  row.Status = cols.Cell(record, "status");
  row.ClockUserCode = cols.Cell(record, "clock_user_code");
  return row;
}

// Code (upper case) to id; a code held twice keeps the earliest row.
Result<std::unordered_map<std::string, std::string>> CodeIndex(db::Tx& tx, std::string_view sql) {
  auto rows = tx.Exec(sql);
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, std::string> out;
  // Keys are upper-cased here and CheckRow upper-cases the file's codes, so a file code "hr" finds
  // a department stored as "HR".
  for (const auto& r : *rows) out.emplace(ToUpper(r[0].c_str()), r[1].c_str());
  return out;
}

// RowPrefix(7, "E100") gives "Row 7 (E100): ", the same prefix for preview messages and commit
// validation errors.
std::string RowPrefix(size_t number, std::string_view code) {
  return "Row " + std::to_string(number) + " (" + std::string(code) + "): ";
}

// "insert row N (code): ", the write failures' own wording.
std::string LowerRowPrefix(std::string_view what, size_t number, std::string_view code) {
  // LowerRowPrefix("update", 3, "E9") gives "update row 3 (E9): ", which is put before the
  // database error.
  return std::string(what) + " row " + std::to_string(number) + " (" + std::string(code) + "): ";
}

Error RowError(size_t number, std::string_view code, std::string_view text) {
  return ValidationError("row", RowPrefix(number, code) + std::string(text));
}

// A row ready to write: every value checked and normalised.
struct CheckedRow {
  // department holds the resolved department id, not the code from the file.
  std::string code, first, last, department;
  // Stays unset when the file leaves position_code blank.
  std::optional<std::string> position;
  std::string type, status;
  // hire is unset when no hire date is given; termination is set only for status terminated, and
  // then to the commit's date.
  std::optional<Date> hire, termination;
  std::string clockCode;
};

// The checks of one commit row, in their fixed order; `seen` holds the codes
// of the earlier rows.
Result<CheckedRow> CheckRow(size_t number, const ImportRow& in, const std::set<std::string>& seen,
                            const std::unordered_map<std::string, std::string>& departments,
                            const std::unordered_map<std::string, std::string>& positions, Date today) {
  // The first failing check returns, so the order of checks decides which message a row with
  // several problems gets.
  CheckedRow row;
  row.code = Trimmed(in.EmployeeCode);
  // The duplicate test runs before the empty test, but an empty code never enters seen because it
  // fails below, so a blank code always reports "employee_code is required" with "?" in place of
  // the code.
  if (seen.contains(row.code)) return Fail(RowError(number, row.code, "duplicate employee_code in import"));
  if (row.code.empty()) return Fail(RowError(number, "?", "employee_code is required"));
  row.first = Trimmed(in.FirstName);
  row.last = Trimmed(in.LastName);
  if (row.first.empty() || row.last.empty()) {
    return Fail(RowError(number, row.code, "first_name and last_name are required"));
  }
  // There is no separate blank check: department_code is matched after trimming and upper-casing,
  // and no match fails the row as unknown.
  auto dep = departments.find(ToUpper(TrimSpace(in.DepartmentCode)));
  if (dep == departments.end()) {
    return Fail(RowError(number, row.code, "unknown department_code '" + in.DepartmentCode + "'"));
  }
  row.department = dep->second;
  // position_code is optional: only a non-blank one is looked up, and an unknown one fails the
  // row.
  if (const std::string pos = Trimmed(in.PositionCode); !pos.empty()) {
    auto p = positions.find(ToUpper(pos));
    if (p == positions.end()) return Fail(RowError(number, row.code, "unknown position_code '" + pos + "'"));
    row.position = p->second;
  }
  row.type = ToLower(TrimSpace(in.EmploymentType));
  // Blank employment_type becomes "full-time" and blank status becomes "active" before validation,
  // so the defaults must pass ValidEmploymentType and ValidEmployeeStatus.
  if (row.type.empty()) row.type = "full-time";
  if (!ValidEmploymentType(row.type)) {
    return Fail(RowError(number, row.code, "invalid employment_type '" + in.EmploymentType + "'"));
  }
  row.status = ToLower(TrimSpace(in.Status));
  if (row.status.empty()) row.status = "active";
  if (!ValidEmployeeStatus(row.status)) {
    return Fail(RowError(number, row.code, "invalid status '" + in.Status + "'"));
  }
  // A blank hire date is allowed; any other text must parse with ParseDate.
  if (const std::string hire = Trimmed(in.HireDate); !hire.empty()) {
    row.hire = ParseDate(hire);
    if (!row.hire) return Fail(RowError(number, row.code, "hire_date '" + hire + "' must be YYYY-MM-DD"));
  }
  // The termination date comes from the commit's date, not from the file; because kUpdate keeps an
  // existing termination date, it lands only on new employees and on existing ones without one.
  if (row.status == "terminated") row.termination = today;
  // An empty clock code means no mapping is written for the row.
  row.clockCode = Trimmed(in.ClockUserCode);
  return row;
}

}  // namespace

// The preview only checks that the code, both names and the department code are present;
// departments, positions, types, statuses and dates are not checked, so a previewed row can still
// fail CheckRow at commit.
Result<ImportPreviewResult> ImportCSVPreview(const Service& svc, std::string_view file) {
  std::vector<int> lines;
  // lines receives the starting file line of each record, and lines[i] is the row number reported
  // for record i.
  auto records = csv::ReadAll(file, &lines);
  if (!records) return Fail("invalid CSV format: ", records.error());
  // Fewer than two records means a header alone or nothing, leaving no data row to preview.
  if (records->size() < 2) return PlainError("CSV is empty or missing headers");
  const Columns cols(records->front());

  // Sort out the unusable rows first, then ask about every remaining code at once.
  std::vector<ImportRow> usable;
  ImportPreviewResult out;
  for (size_t i = 1; i < records->size(); ++i) {
    const size_t number = static_cast<size_t>(lines[i]);
    ImportRow row = RowOf(cols, (*records)[i]);
    // Only the first problem of a row is listed, and the row then stays out of both lists.
    if (row.EmployeeCode.empty()) {
      out.Errors.push_back("Row " + std::to_string(number) + ": missing employee_code");
    } else if (row.FirstName.empty() || row.LastName.empty()) {
      out.Errors.push_back(RowPrefix(number, row.EmployeeCode) + "first_name and last_name are required");
    } else if (row.DepartmentCode.empty()) {
      out.Errors.push_back(RowPrefix(number, row.EmployeeCode) + "department_code is required");
    } else {
      usable.push_back(std::move(row));
    }
    // i counts data records from 1, so the log fires at the 1000th, 2000th and later records; the
    // total excludes the header.
    if (i % kProgressEvery == 0) {
      log::Info()
          .Int("rows", static_cast<int64_t>(i))
          .Int("of", static_cast<int64_t>(records->size() - 1))
          .Msg("employee import preview: rows read");
    }
  }

  std::vector<std::string> codes;
  codes.reserve(usable.size());
  for (const auto& row : usable) codes.push_back(row.EmployeeCode);
  // Codes are compared exactly as read, and a file holding one code twice puts both rows into the
  // same list, because duplicates are not detected here.
  auto existing = svc.pool().Exec(kExistingCodes, db::ArrayParam(codes));
  if (!existing) return Fail("failed to check employee codes: ", existing.error());
  std::set<std::string> known;
  for (const auto& r : *existing) known.insert(r[0].c_str());
  // Rows are moved out of usable, which is not read afterwards.
  for (auto& row : usable) (known.contains(row.EmployeeCode) ? out.ToUpdate : out.ToCreate).push_back(std::move(row));
  return out;
}

Result<ImportCommitResult> ImportCSVCommit(const Service& svc, const Actor& actor, const std::vector<ImportRow>& rows) {
  // Checked before any transaction opens, so an empty or oversized request costs no database work.
  if (rows.empty() || rows.size() > kMaxImportRows) return PlainError("import between 1 and 5000 rows");
  // One date serves the whole commit as default hire date, termination date and clock-mapping
  // date, so every row of an import shares it.
  const Date today = svc.Today();

  auto tx = svc.pool().Begin();
  if (!tx) return Fail("failed to start import: ", tx.error());
  auto departments = CodeIndex(*tx, kDepartmentCodes);
  if (!departments) return Fail("failed to load departments: ", departments.error());
  auto positions = CodeIndex(*tx, kPositionCodes);
  if (!positions) return Fail("failed to load positions: ", positions.error());

  // Every row is checked before the first write: a bad row costs no writes.
  std::vector<CheckedRow> checked;
  checked.reserve(rows.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows are numbered by their 1-based position in the request list, not by file line as in the
    // preview.
    auto row = CheckRow(i + 1, rows[i], seen, *departments, *positions, today);
    if (!row) return Fail(row.error());
    // seen grows only after a row passes, so a repeated code fails at its second occurrence; codes
    // E1, E2, E1 fail at row 3.
    seen.insert(row->code);
    checked.push_back(std::move(*row));
  }

  // The sorted set of checked codes is the lock query's array, and the rows are locked in id
  // order.
  auto existing = tx->Exec(kLockExisting, db::ArrayParam(seen));
  if (!existing) return Fail("failed to look up employees: ", existing.error());
  std::unordered_map<std::string, std::string> ids;
  // ids holds only the codes already in the register; any code missing from it is inserted below.
  for (const auto& r : *existing) ids.emplace(r[0].c_str(), r[1].c_str());

  ImportCommitResult counts;
  for (size_t i = 0; i < checked.size(); ++i) {
    const CheckedRow& row = checked[i];
    const size_t number = i + 1;
    std::string id;
    if (auto it = ids.find(row.code); it == ids.end()) {
      // A new employee gets today as hire date when none is given, and a terminated one also gets
      // today as termination date.
      auto ins = tx->Exec(kInsert, row.code, row.first, row.last, row.department, row.position, row.type,
                          db::DateParam(row.hire.value_or(today)), row.status, db::DateParam(row.termination));
      if (!ins) return Fail(Error::Wrap(LowerRowPrefix("insert", number, row.code), ins.error()));
      // The returned id is needed for the clock-code mapping below.
      id = (*ins)[0][0].c_str();
      ++counts.Created;
    } else {
      id = it->second;
      // An unset hire date goes through as null, and kUpdate then keeps the stored one.
      auto upd = tx->Exec(kUpdate, id, row.first, row.last, row.department, row.position, row.type,
                          db::DateParam(row.hire), row.status, db::DateParam(row.termination));
      if (!upd) return Fail(Error::Wrap(LowerRowPrefix("update", number, row.code), upd.error()));
      ++counts.Updated;
    }
    if (!row.clockCode.empty()) {
      // The mapping runs after the row's insert or update, so a new employee's id already exists;
      // it is dated today.
      if (auto ok = MapClockCodeTx(*tx, actor, std::nullopt, row.clockCode, id, today); !ok) {
        return Fail("mapping clock code row " + std::to_string(number) + ": ", ok.error());
      }
    }
    // number is 1-based, so progress is logged at rows 1000, 2000 and so on, out of rows.size().
    if (number % kProgressEvery == 0) {
      log::Info()
          .Int("rows", static_cast<int64_t>(number))
          .Int("of", static_cast<int64_t>(rows.size()))
          .Msg("employee import commit: rows written");
    }
  }

  // One audit event covers the whole import, written on the same transaction so it commits
  // together with the rows.
  audit::Event ev;
  // An empty actor ID leaves ActorID unset.
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = "employee.import";
  ev.EntityType = "employee_import";
  // A 250-row import gets the entity id "250_rows".
  ev.EntityID = std::to_string(rows.size()) + "_rows";
  ev.NewValues = Json{{"created", counts.Created}, {"updated", counts.Updated}};
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to commit import: ", ok.error());
  return counts;
}

// The member names match the ones FromJson<ImportRow> reads, so preview rows can be posted back to
// the commit unchanged.
Json ToJson(const ImportRow& row) {
  return JsonObject()
      .Set("employee_code", row.EmployeeCode)
      .Set("first_name", row.FirstName)
      .Set("last_name", row.LastName)
      .Set("department_code", row.DepartmentCode)
      .Set("position_code", row.PositionCode)
      .Set("employment_type", row.EmploymentType)
      .Set("hire_date", row.HireDate)
      .Set("status", row.Status)
      .Set("clock_user_code", row.ClockUserCode)
      .Take();
}

Json ToJson(const ImportPreviewResult& preview) {
  Json create = Json::array(), update = Json::array();
  for (const auto& row : preview.ToCreate) create.push_back(ToJson(row));
  for (const auto& row : preview.ToUpdate) update.push_back(ToJson(row));
  return JsonObject()
      .Set("to_create", ListOrNull(std::move(create)))
      .Set("to_update", ListOrNull(std::move(update)))
      .Set("errors", ListOrNull(Json(preview.Errors)))
      .Take();
}

}  // namespace kestrelon::employee

namespace kestrelon::models {

template <>
Result<employee::ImportRow> FromJson<employee::ImportRow>(const Json& j) {
  Decoder d(j);
  employee::ImportRow row;
  d.Text("employee_code", row.EmployeeCode);
  d.Text("first_name", row.FirstName);
  d.Text("last_name", row.LastName);
  d.Text("department_code", row.DepartmentCode);
  d.Text("position_code", row.PositionCode);
  d.Text("employment_type", row.EmploymentType);
  d.Text("hire_date", row.HireDate);
  d.Text("status", row.Status);
  d.Text("clock_user_code", row.ClockUserCode);
  // Finish returns the filled row, or the decoder's error.
  return d.Finish(std::move(row));
}

}  // namespace kestrelon::models
