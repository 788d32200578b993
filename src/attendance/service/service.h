// Attendance review: supervisors list the days the worker computed, open one
// day with everything that decided it, work the queue of open exceptions,
// resolve exceptions singly or in bulk, and correct a day with an adjustment
// that the day's next rebuild applies. The review never recomputes a day.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "db/db.h"
#include "models/attendance.h"
#include "models/users.h"
#include "rbac/checker.h"

namespace kestrelon::attendance {

// A bulk resolution takes 1 to this many exceptions.
inline constexpr size_t kMaxBulkResolve = 500;
inline constexpr std::string_view kBulkCountText = "select between 1 and 500 exceptions";

// The resolution types and correction types, exactly.
bool IsResolutionType(std::string_view type);
bool IsAdjustmentType(std::string_view type);

// The body of POST /attendance/days/:id/adjustments. Payload is a JSON object,
// or absent (null) when the request gave none or null.
struct AdjustmentInput {
  std::string AdjustmentType;
  std::string ReasonCode;
  std::string ReasonText;
  std::optional<Json> Payload;
};

}  // namespace kestrelon::attendance

// A payload that is neither an object nor null does not decode.
template <>
kestrelon::Result<kestrelon::attendance::AdjustmentInput>
kestrelon::models::FromJson<kestrelon::attendance::AdjustmentInput>(const Json& j);

namespace kestrelon::attendance {

class Service {
 public:
  // zone: the site zone, which places a work date on the time line (the punch
  // window of a day) and decides today.
  Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now = SystemNow);

  // The department scope of a listing: empty for administrators (all),
  // otherwise the manager's departments (the nil UUID alone when none).
  [[nodiscard]] Result<std::vector<std::string>> ScopeFor(const models::Actor& actor) const;
  // Today's date in the site zone.
  Date Today() const;

  // Days from start to end (inclusive), newest first then by employee code;
  // scope as ScopeFor gives it; status empty for all, else exact.
  [[nodiscard]] Result<std::vector<models::AttendanceDay>> ListDays(const std::vector<std::string>& scope, Date start,
                                                                    Date end, std::string_view status) const;
  // The day with its sessions, exceptions, punches, corrections, overtime
  // flags, history and neighbours. Fails only when the day itself or its
  // sessions or exceptions cannot be read; later lists degrade to empty.
  [[nodiscard]] Result<models::AttendanceDay> GetDayDetail(std::string_view dayID) const;
  // Open exceptions with employee and department names, newest work date
  // first; severity empty for all, else exact.
  [[nodiscard]] Result<std::vector<models::AttendanceException>> ListExceptionsQueue(
      const std::vector<std::string>& scope, std::string_view severity) const;

  // Resolves one open exception; "exception not found or already resolved"
  // when it was not open.
  [[nodiscard]] Status ResolveException(const models::Actor& actor, std::string_view type, std::string_view reason,
                                        std::string_view id) const;
  // Resolves the open ones among ids, all or nothing: an id that does not
  // exist, lies outside the actor's scope or falls in a locked period refuses
  // the whole request. Answers how many were resolved (ids no longer open are
  // skipped).
  [[nodiscard]] Result<int> BulkResolveExceptions(const models::Actor& actor, const std::vector<std::string>& ids,
                                                  std::string_view type, std::string_view reason) const;

  // Stores a correction of the day: "applied" and the day queued for
  // recalculation, or "proposed" (for the record only) when the day is locked.
  [[nodiscard]] Status AddAdjustment(const models::Actor& actor, std::string_view type, std::string_view reasonCode,
                                     const std::optional<Json>& payload, std::string_view dayID,
                                     std::string_view reasonText) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  rbac::Checker checker_;
  Zone zone_;
  TimeSource now_;
};

}  // namespace kestrelon::attendance
