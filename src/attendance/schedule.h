// The schedule in force for an employee-day, resolved the way the day rebuild
// resolves it: the published roster entry, then the applied corrections that
// override its shift or absence code, then the shift record (the template row,
// or the snapshot taken at publication).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attendance/adjustment_row.h"
#include "common/time.h"
#include "db/db.h"
#include "models/schedule.h"
#include "roster/roster_row.h"

namespace kestrelon::attendance {

struct DaySchedule {
  std::optional<roster::PublishedEntry> Roster;
  // The applied corrections of the day, in order.
  std::vector<Adjustment> Adjustments;
  // In force after the corrections.
  std::optional<std::string> ShiftID;
  std::optional<std::string> AbsenceCodeID;
  // The shift of the day: the template row of ShiftID, replaced by the
  // published snapshot unless a correction overrode the shift; none without
  // a shift id.
  std::optional<models::ShiftTemplate> Shift;
};

// Loads and resolves the schedule on the open transaction. Errors: "load
// roster: %w", a correction's "adjustment %s payload: %w" (a failed query of
// the corrections as it is), "load shift: %w", "published shift snapshot: %w".
[[nodiscard]] Result<DaySchedule> LoadSchedule(db::Tx& tx, std::string_view employee_id, Date work_date);

}  // namespace kestrelon::attendance
