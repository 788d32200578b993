#include "employee/employee_row.h"

#include "db/scan.h"

namespace kestrelon::employee {

namespace {
const std::string kSelectEmployee = "SELECT " + std::string(kEmployeeColumns) + " FROM employees e WHERE e.id = $1";
}  // namespace

models::Employee ScanEmployee(const pqxx::row& row, int first) {
  models::Employee e;
  e.ID = row[first + 0].c_str();
  e.EmployeeCode = row[first + 1].c_str();
  e.FirstName = row[first + 2].c_str();
  e.LastName = row[first + 3].c_str();
  e.DepartmentID = row[first + 4].c_str();
  e.Status = row[first + 5].c_str();
  e.TerminationDate = db::GetOptDate(row[first + 6]);
  return e;
}

Result<models::Employee> LoadEmployee(db::Tx& tx, std::string_view id) {
  return db::ScanOne(
      tx, kSelectEmployee, [](const pqxx::row& r) { return ScanEmployee(r); }, std::string(id));
}

}  // namespace kestrelon::employee
