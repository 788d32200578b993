// Loading the employee register from a CSV file in two steps: a preview that
// sorts the file's rows into new and existing employees and lists the rows
// that cannot be used, and the commit of the rows the administrator accepts,
// creating and updating employees (and mapping their clock user codes) in one
// transaction, all or nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "employee/service.h"
#include "models/codec.h"

namespace kestrelon::employee {

// One employee as read from the file and sent back for the commit.
struct ImportRow {
  std::string EmployeeCode;
  std::string FirstName;
  std::string LastName;
  std::string DepartmentCode;
  std::string PositionCode;
  std::string EmploymentType;
  std::string HireDate;
  std::string Status;
  std::string ClockUserCode;

  bool operator==(const ImportRow&) const = default;
};

struct ImportPreviewResult {
  std::vector<ImportRow> ToCreate;  // codes not yet in the register
  std::vector<ImportRow> ToUpdate;  // codes already in it
  std::vector<std::string> Errors;  // one sentence per unusable row
};

struct ImportCommitResult {
  int64_t Created = 0;
  int64_t Updated = 0;
};

// The most rows one commit takes.
inline constexpr size_t kMaxImportRows = 5000;

// Reads the file (a header record naming the columns, then one record per
// employee) and checks each data record, numbered by the line of the file it
// starts on (the first data record is row 2 unless empty lines come before
// it). Writes nothing. Errors: the
// plain "CSV is empty or missing headers"; "invalid CSV format: <reader's
// message>" and database failures (wrapped).
[[nodiscard]] Result<ImportPreviewResult> ImportCSVPreview(const Service& svc, std::string_view file);

// Creates the rows whose code is new and updates the others, maps their clock
// user codes and writes one "employee.import" audit event, in one transaction.
// Errors: the plain "import between 1 and 5000 rows"; the first row that does
// not pass its checks as a "row" validation error "Row N (code): ..." (rows
// numbered from 1); database failures (wrapped). Any error leaves the
// register as it was.
[[nodiscard]] Result<ImportCommitResult> ImportCSVCommit(const Service& svc, const Actor& actor,
                                                         const std::vector<ImportRow>& rows);

Json ToJson(const ImportRow& row);
// Each list is null when empty.
Json ToJson(const ImportPreviewResult& preview);

}  // namespace kestrelon::employee

namespace kestrelon::models {
// Every member a text; missing members read as empty.
template <>
Result<employee::ImportRow> FromJson<employee::ImportRow>(const Json& j);
}  // namespace kestrelon::models
