// The stored attendance day of the rebuild: reading the stored figures, and
// writing the day, its sessions, its exceptions and its shift snapshot, each
// on the rebuild's open transaction.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <vector>

#include "attendance/engine.h"
#include "common/time.h"
#include "db/db.h"

namespace kestrelon::attendance {

// The figures of a stored day that a locked day is compared on.
struct StoredDay {
  std::string ID;
  bool Locked = false;
  std::string Status;
  int WorkedMinutes = 0;
  std::optional<Instant> FirstIn;
  std::optional<Instant> LastOut;
  int LateMinutes = 0;
};
inline constexpr std::string_view kStoredDayColumns =
    "id::text, locked, day_status, worked_minutes, first_in, last_out, late_minutes";
StoredDay ScanStoredDay(const pqxx::row& row);

// A "locked" stub for a day created inside a locked period; returns its id.
[[nodiscard]] Result<std::string> InsertLockedStub(db::Tx& tx, std::string_view employee_id, Date work_date,
                                                   std::string_view period_id);
// Raises "LOCKED_PERIOD_CHANGE" on the day; an existing one is set back to
// "open" only when it was "auto_cleared".
[[nodiscard]] Status RaiseLockedChange(db::Tx& tx, std::string_view day_id, std::string_view employee_id,
                                       Date work_date);

// What the day row records of a computation, with the ids in force.
struct DayFigures {
  const RebuildOutput& out;
  const std::optional<std::string>& shift_id;
  const std::optional<std::string>& absence_code_id;
};
// Writes the computed day in one statement: the day row with the shift as
// used (its JSON form, or null without one), inserted when day_id is empty
// and otherwise updated with its updated_at; its sessions replaced by the
// computed ones in order; each computed exception upserted (a new severity;
// "auto_cleared" back to "open", other statuses kept) and the day's other
// open exceptions auto-cleared. The day also records the computation's
// recheck time and inputs_seen, the snapshot (pg_snapshot text) of the
// rebuild's first read.
[[nodiscard]] Status WriteDay(db::Tx& tx, const std::optional<std::string>& day_id, std::string_view employee_id,
                              Date work_date, const DayFigures& f, const std::optional<models::ShiftTemplate>& shift,
                              std::string_view inputs_seen);

}  // namespace kestrelon::attendance
