// Reading employees: the column list and its scanner for the employee as the
// attendance rebuild sees it, and the loader by id.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "db/db.h"
#include "models/org.h"

namespace kestrelon::employee {

// The columns ScanEmployee reads, for an employees table aliased "e".
inline constexpr std::string_view kEmployeeColumns =
    "e.id::text, e.employee_code, e.first_name, e.last_name, e.department_id::text, e.status, e.termination_date";
inline constexpr int kEmployeeColumnCount = 7;

// Reads kEmployeeColumns starting at column `first` of the row.
models::Employee ScanEmployee(const pqxx::row& row, int first = 0);

// The employee by id; no such employee is Error::NoRows().
[[nodiscard]] Result<models::Employee> LoadEmployee(db::Tx& tx, std::string_view id);

}  // namespace kestrelon::employee
