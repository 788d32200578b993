// Reading employees: the column list of the stored employee and its scanner,
// the display columns (department, position, current clock user code) and
// the loader by id that the attendance rebuild uses.
#pragma once

#include <pqxx/pqxx>
#include <string>
#include <string_view>

#include "db/db.h"
#include "models/org.h"

namespace kestrelon::employee {

// The stored columns of an employee, for an employees table aliased "e", in
// the record's order; absent texts read as empty.
inline constexpr std::string_view kEmployeeColumns =
    "e.id::text, e.employee_code, e.first_name, e.last_name, COALESCE(e.preferred_name, ''), e.department_id::text, "
    "e.position_id::text, e.employment_type, e.hire_date, e.termination_date, e.status, COALESCE(e.work_email, ''), "
    "COALESCE(e.work_phone, ''), COALESCE(e.notes, ''), e.created_at, e.updated_at";
inline constexpr int kEmployeeColumnCount = 16;

// Reads kEmployeeColumns starting at column `first` of the row.
models::Employee ScanEmployee(const pqxx::row& row, int first = 0);

// The joins the display columns need: departments "d", positions "p" and
// "cc" (employee_id, code), every employee's current clock identity: the
// mapping, on any device, that covers the date given by the parameter
// `todayParam` (e.g. "$2"), the latest valid_from first. One pass over the
// mappings serves a whole list; a condition on the employee's id reaches
// into it, so one employee costs one index lookup.
std::string EmployeeDisplayJoins(std::string_view todayParam);
// Department name and code, position name and current clock user code
// (empty texts when none).
inline constexpr std::string_view kEmployeeDisplayColumns =
    "COALESCE(d.name, ''), COALESCE(d.code, ''), COALESCE(p.name, ''), COALESCE(cc.code, '')";
inline constexpr int kEmployeeDisplayColumnCount = 4;
// Reads kEmployeeDisplayColumns starting at column `first` into e.
void ScanEmployeeDisplay(const pqxx::row& row, int first, models::Employee& e);

}  // namespace kestrelon::employee
