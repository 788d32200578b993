// Reading the applied corrections of an employee-day (attendance_adjustments):
// the column list, its scanner and the loader.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "db/db.h"

namespace kestrelon::attendance {

// A correction as the rebuild reads it: its id, its kind (adjustment_type)
// and its payload, a JSON object (a JSON null payload reads as empty).
struct Adjustment {
  std::string id;
  std::string kind;
  Json payload;
};

// Correction kinds the rebuild acts on.
inline constexpr std::string_view kOverrideShift = "override_shift";
inline constexpr std::string_view kOverrideStatus = "override_status";
inline constexpr std::string_view kAddPunch = "add_punch";
inline constexpr std::string_view kVoidPunch = "void_punch";

inline constexpr std::string_view kAdjustmentColumns = "id::text, adjustment_type, adjustment_payload::text";

// Reads kAdjustmentColumns; a payload that is not a JSON object (or null) is
// "adjustment %s payload: %w" with the correction's id.
[[nodiscard]] Result<Adjustment> ScanAdjustment(const pqxx::row& row);

// The applied corrections of an employee-day, oldest first (created_at, then
// id).
[[nodiscard]] Result<std::vector<Adjustment>> LoadAppliedAdjustments(db::Tx& tx, std::string_view employee_id,
                                                                     Date work_date);

// A payload member that is a JSON string holding a UUID, in canonical form.
std::optional<std::string> PayloadUUID(const Json& payload, const char* key);

}  // namespace kestrelon::attendance
