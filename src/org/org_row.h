// Reading departments and positions: the column lists and their scanners.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "models/org.h"

namespace kestrelon::org {

// The columns ScanDepartment reads, for a departments table aliased "d".
inline constexpr std::string_view kDepartmentColumns =
    "d.id::text, d.code, d.name, d.parent_id::text, d.is_active, d.created_at, d.updated_at";
models::Department ScanDepartment(const pqxx::row& row, int first = 0);

// The columns ScanPosition reads, for a positions table aliased "p".
inline constexpr std::string_view kPositionColumns =
    "p.id::text, p.code, p.name, p.department_id::text, p.is_active, p.created_at, p.updated_at";
models::Position ScanPosition(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::org
