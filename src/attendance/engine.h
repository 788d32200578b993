// The day computation: one employee's punches on one work date, with the
// roster entry, shift, policy, holiday flag and clock outages, become an
// attendance day (status, sessions, minute totals, exceptions). Pure: it reads
// no database and no clock except through its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "models/models.h"
#include "shift/window.h"

namespace kestrelon::db {
class Pool;
}

namespace kestrelon::attendance {

// Day status values (column day_status of attendance_days).
inline constexpr std::string_view kStatusScheduled = "scheduled";
inline constexpr std::string_view kStatusDayOff = "day_off";
inline constexpr std::string_view kStatusAbsenceCode = "absence_code";
inline constexpr std::string_view kStatusHoliday = "holiday";
inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusAbsent = "absent";
inline constexpr std::string_view kStatusPresent = "present";
inline constexpr std::string_view kStatusIncomplete = "incomplete";
inline constexpr std::string_view kStatusLate = "late";
inline constexpr std::string_view kStatusUnscheduled = "unscheduled";
inline constexpr std::string_view kStatusLocked = "locked";

// Exception severities and the status every computed exception carries.
inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kExceptionOpen = "open";

// Exception codes raised by the computation.
inline constexpr std::string_view kDuplicatePunch = "DUPLICATE_PUNCH";
inline constexpr std::string_view kAbsent = "ABSENT";
inline constexpr std::string_view kMissedOut = "MISSED_OUT";
inline constexpr std::string_view kMissedIn = "MISSED_IN";
inline constexpr std::string_view kWorkedDayOff = "WORKED_DAY_OFF";
inline constexpr std::string_view kUnscheduledWork = "UNSCHEDULED_WORK";
inline constexpr std::string_view kWorkedHoliday = "WORKED_HOLIDAY";
inline constexpr std::string_view kLateIn = "LATE_IN";
inline constexpr std::string_view kEarlyOut = "EARLY_OUT";
inline constexpr std::string_view kShortDay = "SHORT_DAY";
inline constexpr std::string_view kLongDay = "LONG_DAY";
inline constexpr std::string_view kSplitConfigurationRequired = "SPLIT_CONFIGURATION_REQUIRED";
inline constexpr std::string_view kIncompleteSplit = "INCOMPLETE_SPLIT";
inline constexpr std::string_view kMissedBreak = "MISSED_BREAK";
inline constexpr std::string_view kClockGap = "CLOCK_GAP";

// A session total from this many minutes up makes a missing break noticeable.
inline constexpr int64_t minBreakEligibleMins = 360;

// The site attendance policy in force for a date (table attendance_policies).
struct AttendancePolicy {
  std::string ID;
  int Version = 0;
  int GraceInMins = 0;             // fallback when the shift's own value is 0 or less
  int GraceOutMins = 0;            // fallback when the shift's own value is 0 or less
  std::string RoundingRule;        // "up_15", "down_15", "nearest_5", "nearest_10", "nearest_15", else none
  int EarlyInAllowanceMins = 0;    // carried, not used by the computation
  int LateOutAllowanceMins = 0;    // open-session rule and long-day fallback
  int DuplicateWindowSeconds = 0;  // 0 or less means 60
  int AbsenceCutoffHours = 0;      // 0 or less means 4
  Date ValidFrom{};
  Instant CreatedAt{};
};

// A period in which the clocks could not be polled; an End that is absent
// (or the zero time) means the outage is still going on.
struct TimeRange {
  Instant Start{};
  std::optional<Instant> End;
};

// The policy when no attendance_policies row applies to a date.
AttendancePolicy defaultPolicy();

struct RebuildInput {
  models::Employee Employee;  // not used by the computation
  Date WorkDate{};
  std::vector<models::PunchEvent> Punches;  // any order; void ones are ignored
  std::optional<models::ShiftTemplate> Shift;
  std::optional<models::RosterAssignment> Roster;
  AttendancePolicy Policy;
  std::optional<models::AbsenceCode> AbsenceCode;
  bool IsHoliday = false;
  std::vector<TimeRange> ClockOutages;
  std::optional<Zone> Loc;  // the site zone; absent means UTC
  // The current time; absent (or the zero time) means the engine's time source.
  std::optional<Instant> Now;
};

struct RebuildOutput {
  std::string DayStatus;
  std::optional<Instant> FirstIn;
  std::optional<Instant> LastOut;
  int WorkedMinutes = 0;
  int RoundedWorkedMinutes = 0;
  int BreakMinutes = 0;
  int LateMinutes = 0;
  int EarlyOutMinutes = 0;
  bool IsAbsent = false;
  std::vector<models::AttendanceSession> Sessions;      // in creation order
  std::vector<models::AttendanceException> Exceptions;  // in the order raised
  // The first instant after the computation's now at which the same inputs
  // could give another outcome (the day opens, an open session or an open
  // clock outage starts to count, the absence cutoff passes); none when time
  // alone changes nothing any more.
  std::optional<Instant> RecheckAt;
};

class Engine {
 public:
  // The pool is held for the rebuild transaction's sake; the computation
  // never touches it. `now` is read only when an input carries no time.
  explicit Engine(std::shared_ptr<db::Pool> pool = nullptr, TimeSource now = SystemNow);

  // Never fails and has no effect outside its result; safe to call from
  // several threads at once.
  RebuildOutput RebuildEmployeeDay(const RebuildInput& in) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  TimeSource now_;
};

// Time-of-day parsing and shift placement live in the shift package, shared
// with the rebuild, compilation and overtime; the computation uses them here.
using shift::ClockTime;
using shift::parseClock;
using shift::ShiftSpan;
using shift::ShiftWindow;

// The current status when it is "incomplete" or "open", else the next one.
std::string statusUnless(std::string_view current, std::string_view next);

// Whole minutes off the clock between consecutive sessions (positive gaps only).
int64_t sessionGapMinutes(const std::vector<models::AttendanceSession>& sessions);

// Whether an outage touches the shift window widened by the shift's own
// early-in and late-out allowances; an ongoing outage ends at `now`.
bool overlapsOutage(const std::vector<TimeRange>& outages, Instant shiftStart, Instant shiftEnd,
                    const models::ShiftTemplate& shift, Instant now);

// Raises an exception code with a severity (the first raise of a code wins).
using Raise = std::function<void(std::string_view code, std::string_view severity)>;

// Day-length checks of a scheduled, paired day: short, long, split coverage
// and missed break. `sessionTotal` is the session minutes before the break.
void checkDayLength(const RebuildOutput& out, int64_t sessionTotal, const Raise& raise, const RebuildInput& in);

// Worked minutes under a rounding rule; an unknown rule leaves them as they are.
int applyRounding(int minutes, std::string_view rule);

}  // namespace kestrelon::attendance
