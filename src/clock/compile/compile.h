// Punch compilation: pending raw punches become employee punch events through
// the clock user mappings, and their days are queued for recalculation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::clock {

// Queues the recalculation of the employee-days that count a compiled punch,
// in the punch's transaction. Which dates count a punch is the attendance
// rebuild's rule, so the callers pass attendance::QueuePunchDays (the worker,
// and the API after a mapping); QueueWorkDate queues the punch's own work
// date only.
using QueueDays = std::function<Status(db::Tx& tx, const std::string& employee_id, Instant punch_time, Date work_date)>;
Status QueueWorkDate(db::Tx& tx, const std::string& employee_id, Instant punch_time, Date work_date);

struct CompileOutcome {
  int decided = 0;             // compiled or marked unmapped
  std::optional<Error> error;  // "compile raw punch %d: %w", or the selection's failure
};

// Compiles up to limit pending raw punches in raw punch id order, each in its
// own transaction, stopping at the first failure.
CompileOutcome CompilePending(db::Pool& pool, const Zone& zone, int limit, const QueueDays& queue);

// A raw punch as the selection of pending punches read it.
struct PendingPunch {
  int64_t id = 0;
  std::string device_id;
  std::string clock_user_code;
  Instant record_time{};
  int punch_type = 0;
};

// The pending raw punches, lowest id first, at most limit.
[[nodiscard]] Result<std::vector<PendingPunch>> SelectPending(db::Pool& pool, int limit);

// Compiles one punch read as pending, in one transaction under the lock of its
// clock user code (db::locks::LockClockUserCode). Only a punch that is still
// "pending" moves: when another compiler decided it since it was read, nothing
// is changed and the result is false.
[[nodiscard]] Result<bool> CompilePunch(db::Pool& pool, const Zone& zone, const PendingPunch& p,
                                        const QueueDays& queue);

// For every operation that creates a clock user mapping (mapping a group of the
// unmapped queue, adding an employee's clock identity): call it in the
// operation's transaction after the mapping is inserted, and commit after it.
// It takes the clock user code's compilation lock and returns the code's
// "unmapped" punches (only those of the device when one is given) to
// "pending" with error_reason cleared, whatever their dates; the result is the
// number released. A compilation running at the same time has either marked
// its punch "unmapped" before (released here) or waits for this commit and
// then sees the mapping: no punch the mapping covers is left unmapped.
[[nodiscard]] Result<int64_t> ReleaseUnmappedForMapping(db::Tx& tx, std::string_view clock_user_code,
                                                        std::optional<std::string_view> device_id);

// "in" for type 0, "out" for 1, "auto" for anything else.
std::string DirectionOf(int punch_type);

}  // namespace kestrelon::clock
