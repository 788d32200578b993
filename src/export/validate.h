// The rules of an export profile, its columns and its code maps, each checked
// in a fixed order with its own message.
#pragma once

#include <array>
#include <string_view>

#include "common/error.h"
#include "models/periods.h"

namespace kestrelon::exports {

// The source fields a column can take, by group.
inline constexpr std::array<std::string_view, 19> kSourceFields = {
    // text
    "employee_code", "full_name", "department_code", "shift_code", "absence_code", "day_status", "day_of_week",
    "constant",
    // date
    "work_date",
    // flag
    "absent",
    // whole minutes
    "late_minutes", "break_minutes", "early_out_minutes",
    // durations in the profile's duration format
    "worked_hours", "rounded_worked_hours", "ot_daily_hours", "ot_weekly_hours", "ot_holiday_hours",
    "total_overtime_hours"};

// The kinds of code map.
inline constexpr std::array<std::string_view, 4> kMapTypes = {"shift", "absence", "day_status", "department"};

// Fills the empty granularity, delimiter, quote character, encoding, line
// ending, date format and duration format with their defaults (per_day, ",",
// '"', UTF-8, CRLF, yyyy-MM-dd, decimal_hours). The time format is left alone.
void fillProfileDefaults(models::ExportProfile& p);

// Fills the defaults, then checks granularity, delimiter, quote character,
// encoding, line ending, footer, date format and duration format, in that
// order; the first failure is a plain error with its sentence.
[[nodiscard]] Status validateProfile(models::ExportProfile& p);

// Source field, then header label, order and padding width, then the format
// override.
[[nodiscard]] Status validateColumn(const models::ExportProfileColumn& c);

// Map type, then the two codes.
[[nodiscard]] Status validateCodeMap(const models::ExportCodeMap& m);

}  // namespace kestrelon::exports
