// The figures of an attendance policy row (attendance_policies) as the day
// rebuild reads them.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "attendance/engine.h"

namespace kestrelon::attendance {

// The seven figures of a policy the day computation uses.
inline constexpr std::string_view kPolicyColumns =
    "grace_in_mins, grace_out_mins, rounding_rule, early_in_allowance_mins, late_out_allowance_mins, "
    "duplicate_window_seconds, absence_cutoff_hours";
AttendancePolicy ScanPolicy(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::attendance
