// Reading roster assignments and pattern rows as the roster grid and the
// employee schedule show them: the column lists and their scanners.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "models/schedule.h"

namespace kestrelon::roster {

// The columns ScanAssignment reads, for roster_assignments aliased "ra" joined
// with its employee "e" and, left-joined, the draft's template "st" and
// absence code "ac".
inline constexpr std::string_view kAssignmentColumns =
    "ra.published_values::text, ra.id::text, ra.employee_id::text, ra.work_date, ra.shift_template_id::text, "
    "ra.is_day_off, ra.absence_code_id::text, COALESCE(ra.notes, ''), ra.published_at, ra.created_at, "
    "e.first_name || ' ' || e.last_name, e.employee_code, COALESCE(st.code, ''), COALESCE(st.name, ''), "
    "COALESCE(ac.code, '')";

// The joins kAssignmentColumns needs, after "FROM roster_assignments ra".
inline constexpr std::string_view kAssignmentJoins =
    "JOIN employees e ON e.id = ra.employee_id "
    "LEFT JOIN shift_templates st ON st.id = ra.shift_template_id "
    "LEFT JOIN absence_codes ac ON ac.id = ra.absence_code_id";

models::RosterAssignment ScanAssignment(const pqxx::row& row);

// The columns ScanPattern reads, for roster_patterns aliased "rp" left-joined
// with its template "st". The cycle start reads as YYYY-MM-DD (ISO dates).
inline constexpr std::string_view kPatternColumns =
    "rp.week_index, rp.cycle_weeks, rp.cycle_start::text, rp.id::text, rp.employee_id::text, rp.day_of_week, "
    "rp.shift_template_id::text, rp.is_day_off, rp.created_at, COALESCE(st.code, ''), COALESCE(st.name, '')";

models::RosterPattern ScanPattern(const pqxx::row& row);

}  // namespace kestrelon::roster
