// Reading pay periods: the Period record's columns and scanner, and the
// loader the attendance rebuild uses to honour locked periods.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>

#include "common/time.h"
#include "db/db.h"
#include "models/periods.h"

namespace kestrelon::period {

// The columns ScanPeriod reads, for a periods table aliased "p" joined with
// the approver as "au" and the locker as "lu" (LEFT JOIN users; an unknown
// user reads as an empty name).
inline constexpr std::string_view kPeriodColumns = R"sql(
  p.id::text, p.name, p.start_date, p.end_date, p.status, p.approved_by::text, p.approved_at, p.locked_by::text,
  p.locked_at, p.created_at, p.updated_at, COALESCE(au.username, ''), COALESCE(lu.username, ''))sql";
inline constexpr std::string_view kPeriodFrom = R"sql(
FROM periods p
LEFT JOIN users au ON au.id = p.approved_by
LEFT JOIN users lu ON lu.id = p.locked_by)sql";
models::Period ScanPeriod(const pqxx::row& row);

// A period as its state changes read it: under its row lock (FOR UPDATE),
// which every change of a period's status takes first (transitions, lock,
// reopen and export runs), so that changes of one period run one after the
// other and each sees the status the previous one left.
struct LockedPeriod {
  std::string Name;
  std::string Status;
  Date Start{};
  Date End{};
};
// The period with this canonical id, row-locked until the transaction ends;
// ErrNoRows when there is none.
[[nodiscard]] Result<LockedPeriod> LockPeriodRow(db::Tx& tx, const std::string& id);

// The id of the "locked" or "exported" period whose dates include the date;
// none when the date is in no such period. The covering period's row is
// share-locked until the transaction ends, whatever its status, so that a
// rebuild and a lock or reopen of that period (which hold the row FOR UPDATE)
// never interleave: the rebuild either finishes first, and the lock then sees
// the day it wrote, or it waits and reads the status the lock left.
[[nodiscard]] Result<std::optional<std::string>> LockingPeriodOf(db::Tx& tx, Date date);

}  // namespace kestrelon::period
