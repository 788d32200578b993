// Reading the attendance policy in force for a date (attendance_policies).
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "attendance/engine.h"
#include "common/time.h"
#include "db/db.h"

namespace kestrelon::attendance {

// The seven figures of a policy the day computation uses.
inline constexpr std::string_view kPolicyColumns =
    "grace_in_mins, grace_out_mins, rounding_rule, early_in_allowance_mins, late_out_allowance_mins, "
    "duplicate_window_seconds, absence_cutoff_hours";
AttendancePolicy ScanPolicy(const pqxx::row& row, int first = 0);

// The row with valid_from on or before the date, greatest valid_from first,
// then greatest version; defaultPolicy() when there is none.
[[nodiscard]] Result<AttendancePolicy> LoadPolicy(db::Tx& tx, Date date);

}  // namespace kestrelon::attendance
