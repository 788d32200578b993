// Reading published roster entries: the column list, its scanner and the
// loader of an employee-day's published entry.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string_view>

#include "common/json.h"
#include "common/time.h"
#include "db/db.h"
#include "models/schedule.h"

namespace kestrelon::roster {

// A roster entry as last published: the assignment read from its published
// values, and the shift snapshot taken at publication (its "valid_from" and
// "created_at" keys removed; none when the key is missing or not an object).
struct PublishedEntry {
  models::RosterAssignment Assignment;
  std::optional<Json> ShiftSnapshot;
};

// The columns ScanPublished reads, for a roster_assignments table aliased "ra".
inline constexpr std::string_view kPublishedColumns =
    "ra.id::text, ra.employee_id::text, ra.work_date, ra.published_values::text";

// Reads kPublishedColumns; published values that are not a JSON object are
// an error ("published values are not an object").
[[nodiscard]] Result<PublishedEntry> ScanPublished(const pqxx::row& row);

// The published entry of an employee-day; none when the day has no row or its
// row was never published.
[[nodiscard]] Result<std::optional<PublishedEntry>> LoadPublished(db::Tx& tx, std::string_view employee_id,
                                                                  Date work_date);

}  // namespace kestrelon::roster
