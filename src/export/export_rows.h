// Reading export profiles, their columns and code maps, export batches and
// the attendance facts: the column lists and their scanners.
#pragma once

#include <pqxx/pqxx>
#include <string>
#include <string_view>

#include "export/records.h"
#include "export/render.h"
#include "models/periods.h"

namespace kestrelon::exports {

// For export_profiles aliased "ep".
inline constexpr std::string_view kProfileColumns =
    "ep.id::text, ep.name, COALESCE(ep.description, ''), COALESCE(ep.target_system, ''), ep.version, "
    "ep.granularity, ep.delimiter, ep.quote_char, ep.line_ending, ep.encoding, ep.include_header, "
    "ep.include_footer, ep.date_format, ep.time_format, ep.duration_format, ep.is_active, ep.is_default, "
    "ep.created_at, ep.updated_at";
inline constexpr int kProfileColumnCount = 19;
models::ExportProfile ScanProfile(const pqxx::row& row, int first = 0);

// For export_profile_columns aliased "c".
inline constexpr std::string_view kColumnColumns =
    "c.id::text, c.export_profile_id::text, c.column_order, c.header_label, c.source_field, "
    "COALESCE(c.constant_value, ''), COALESCE(c.format_pattern, ''), COALESCE(c.padding_width, 0), "
    "COALESCE(c.default_value, '')";
models::ExportProfileColumn ScanColumn(const pqxx::row& row, int first = 0);

// For export_code_maps aliased "m".
inline constexpr std::string_view kCodeMapColumns =
    "m.id::text, m.export_profile_id::text, m.map_type, m.internal_code, m.export_code";
models::ExportCodeMap ScanCodeMap(const pqxx::row& row, int first = 0);

// For export_batches aliased "b".
inline constexpr std::string_view kBatchColumns =
    "b.id::text, b.period_id::text, b.export_profile_id::text, b.profile_version, b.batch_version, b.filename, "
    "b.row_count, b.sha256_checksum, b.stored_file_path, b.manifest_json::text, b.status, b.created_by::text, "
    "b.created_at";
models::ExportBatch ScanBatch(const pqxx::row& row, int first = 0);

// For export_batches "b" joined to periods "p", export_profiles "ep" and,
// left, users "u".
inline constexpr std::string_view kBatchItemColumns =
    "b.id::text, b.period_id::text, p.name, b.export_profile_id::text, ep.name, b.profile_version, "
    "b.batch_version, b.filename, b.row_count, b.sha256_checksum, b.status, COALESCE(u.username, ''), b.created_at";
BatchItem ScanBatchItem(const pqxx::row& row, int first = 0);

// One row per locked day from period_attendance_facts aliased "f".
inline constexpr std::string_view kFactColumns =
    "f.employee_code, f.full_name, COALESCE(f.department_code, ''), f.work_date, COALESCE(f.day_of_week, ''), "
    "COALESCE(f.shift_code, ''), f.worked_minutes, f.rounded_worked_minutes, f.break_minutes, f.late_minutes, "
    "f.early_out_minutes, f.is_absent, COALESCE(f.day_status, ''), COALESCE(f.absence_code, ''), "
    "f.ot_daily_minutes, f.ot_weekly_minutes, f.ot_holiday_minutes, f.total_overtime_minutes";
// One row per employee, in the same columns: the earliest date, the day's
// texts empty, absent when any day was, the figures added up.
inline constexpr std::string_view kSummaryFactColumns =
    "f.employee_code, f.full_name, COALESCE(f.department_code, ''), min(f.work_date), '', '', "
    "COALESCE(sum(f.worked_minutes), 0), COALESCE(sum(f.rounded_worked_minutes), 0), "
    "COALESCE(sum(f.break_minutes), 0), COALESCE(sum(f.late_minutes), 0), COALESCE(sum(f.early_out_minutes), 0), "
    "bool_or(f.is_absent), '', '', COALESCE(sum(f.ot_daily_minutes), 0), COALESCE(sum(f.ot_weekly_minutes), 0), "
    "COALESCE(sum(f.ot_holiday_minutes), 0), COALESCE(sum(f.total_overtime_minutes), 0)";
Fact ScanFact(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::exports
