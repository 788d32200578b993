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
#include "shift/window.h"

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

// Every punch counts on exactly one work date. A work date with a shift
// loads the punches of its shift's punch window (shift::PunchWindow), which
// for a night shift reaches into the next calendar day. A punch inside the
// punch window of the previous work date's shift belongs to that date: a work
// date without a shift (no published roster row, or one without a shift
// template: a day off or an absence) does not load it. Work dates with a
// shift keep their window whole, even where it overlaps the previous one's.

// The punch window of the work date before `work_date`, when that date has a
// shift; none when it has none. Errors are LoadSchedule's, wrapped as "load
// previous day: %w".
[[nodiscard]] Result<std::optional<shift::ShiftSpan>> PreviousDayWindow(db::Tx& tx, std::string_view employee_id,
                                                                        Date work_date, const Zone& zone);

// Queues the recalculation of the employee-days that count a punch, in the
// transaction that records it: its own work date, and the previous work date
// when the punch lies inside that date's punch window (or when that date's
// schedule cannot be read: its rebuild then decides and reports). A database
// failure is returned; the transaction is aborted then.
[[nodiscard]] Status QueuePunchDays(db::Tx& tx, std::string_view employee_id, Instant punch_time, Date work_date,
                                    const Zone& zone);

}  // namespace kestrelon::attendance
