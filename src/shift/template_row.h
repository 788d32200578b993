// Reading shift templates, absence codes and holidays: the column lists,
// their scanners (shared by the shift service and the attendance rebuild) and
// the loaders the rebuild uses.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "common/time.h"
#include "db/db.h"
#include "models/schedule.h"

namespace kestrelon::shift {

// The columns ScanShiftTemplate reads, for a shift_templates table aliased
// "st" (times as stored text, segments as JSON text).
inline constexpr std::string_view kShiftTemplateColumns =
    "st.id::text, st.code, st.name, st.shift_type, st.version, st.start_time::text, st.end_time::text, "
    "st.crosses_midnight, st.unpaid_break_mins, st.grace_in_mins, st.grace_out_mins, st.early_in_allowance_mins, "
    "st.late_out_allowance_mins, st.expected_work_mins, st.segments::text, st.color, st.is_active, st.valid_from, "
    "st.created_at";
inline constexpr int kShiftTemplateColumnCount = 19;

// The colour of a template whose colour column is null.
inline constexpr std::string_view kDefaultShiftColor = "#3B82F6";

// Reads kShiftTemplateColumns starting at column `first`. Stored segments
// that do not decode as a list of segments are an error ("segments: %w");
// NULL or a JSON null is no segments.
[[nodiscard]] Result<models::ShiftTemplate> ScanShiftTemplate(const pqxx::row& row, int first = 0);

// The template by id; no such template is Error::NoRows().
[[nodiscard]] Result<models::ShiftTemplate> LoadShiftTemplate(db::Tx& tx, std::string_view id);

// The columns ScanAbsenceCode reads, for an absence_codes table aliased "ac".
inline constexpr std::string_view kAbsenceCodeColumns =
    "ac.id::text, ac.code, ac.name, ac.expected_to_attend, ac.export_code, ac.is_active, ac.created_at";
models::AbsenceCode ScanAbsenceCode(const pqxx::row& row, int first = 0);

// The absence code by id; no such code is Error::NoRows().
[[nodiscard]] Result<models::AbsenceCode> LoadAbsenceCode(db::Tx& tx, std::string_view id);

// The columns ScanHoliday reads, for a holidays table aliased "h".
inline constexpr std::string_view kHolidayColumns = "h.id::text, h.date, h.name, h.is_observed, h.created_at";
models::Holiday ScanHoliday(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::shift
