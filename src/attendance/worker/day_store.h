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

// The stored day of an employee-day, if any.
[[nodiscard]] Result<std::optional<StoredDay>> LoadStoredDay(db::Tx& tx, std::string_view employee_id, Date work_date);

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
// Inserts the day; returns its id.
[[nodiscard]] Result<std::string> InsertDay(db::Tx& tx, std::string_view employee_id, Date work_date,
                                            const DayFigures& f);
// Updates the day's figures and its updated_at.
[[nodiscard]] Status UpdateDay(db::Tx& tx, std::string_view day_id, const DayFigures& f);

// Deletes the day's sessions and inserts the computed ones in order, and
// stores the shift as used (its JSON form, or null without one) on the day.
[[nodiscard]] Status WriteSessions(db::Tx& tx, std::string_view day_id,
                                   const std::vector<models::AttendanceSession>& sessions,
                                   const std::optional<models::ShiftTemplate>& shift);

// Upserts each computed exception (a new severity; "auto_cleared" back to
// "open", other statuses kept), then auto-clears the day's open exceptions
// whose code was not raised.
[[nodiscard]] Status WriteExceptions(db::Tx& tx, std::string_view day_id, std::string_view employee_id, Date work_date,
                                     const std::vector<models::AttendanceException>& exceptions);

}  // namespace kestrelon::attendance
