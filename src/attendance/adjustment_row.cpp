/*
 * Loads the applied corrections of one employee-day with a prepared statement and turns each row
 * into an Adjustment. The payload text is parsed as JSON, and a JSON null reads as an empty
 * object. Any other non-object payload makes ScanAdjustment return an error naming the correction.
 * PayloadUUID then reads UUID-valued members from a payload.
 */
#include "attendance/adjustment_row.h"

#include "common/uuid.h"
#include "db/scan.h"

namespace kestrelon::attendance {

namespace {

// The column order of kAdjustmentColumns must match the row[0]..row[2] indices in ScanAdjustment.
// Ordering by id after created_at makes the order fixed when creation times tie.
const std::string kSelectApplied = "SELECT " + std::string(kAdjustmentColumns) + R"sql(
FROM attendance_adjustments
WHERE employee_id = $1 AND work_date = $2 AND status = 'applied'
ORDER BY created_at, id)sql";

}  // namespace

Result<Adjustment> ScanAdjustment(const pqxx::row& row) {
  // The payload starts as an empty object, so a JSON null payload leaves it that way.
  Adjustment a{row[0].c_str(), row[1].c_str(), Json::object()};
  auto payload = ParseJson(row[2].c_str());
  // Unparsable text reports "text" as its type; a parsed non-object such as an array reports that
  // JSON type's name.
  if (!payload || !(payload->is_object() || payload->is_null())) {
    return Fail(
        "adjustment " + a.id + " payload: ",
        Error::Plain("cannot decode " + std::string(payload ? payload->type_name() : "text") + " into an object"));
  }
  if (payload->is_object()) a.payload = std::move(*payload);
  return a;
}

Result<std::vector<Adjustment>> LoadAppliedAdjustments(db::Tx& tx, std::string_view employee_id, Date work_date) {
  return db::ScanAll(tx, db::Prepared{"adjustments_applied_day", kSelectApplied}, ScanAdjustment, std::string(employee_id), db::DateParam(work_date));
}

// Gives nullopt for a missing or non-string member; otherwise it returns whatever ParseUUID gives
// for the text.
std::optional<std::string> PayloadUUID(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return ParseUUID(it->get<std::string>());
}

}  // namespace kestrelon::attendance
