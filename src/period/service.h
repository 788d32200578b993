// Pay periods: creation, the readiness checklist, the review and approval
// moves, locking (which freezes the attendance days of the range) and
// reopening (which unlocks them, queues every day of the range for the worker
// and marks the period's current export batches as needing a new export).
// Every change runs in one transaction with its audit event; transitions,
// lock and reopen take the period's row lock first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "db/db.h"
#include "db/scan.h"
#include "models/periods.h"
#include "models/users.h"

namespace kestrelon::period {

// Period statuses.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kReview = "review";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kExported = "exported";

// What still needs attention before a period's range can be approved.
struct ReadinessChecklist {
  int64_t OpenExceptionsCount = 0;   // open critical exceptions on the range's days
  int64_t UnmappedPunchesCount = 0;  // raw punches not yet attributed, from the day before to the day after
  int64_t UnapprovedOTCount = 0;     // overtime flags still "flagged"
  bool IsReady = false;              // all three are 0
};
Json ToJson(const ReadinessChecklist& r);

// The moves of the general transition, from each status (a status without an
// entry, "locked" and "exported", has none).
const std::vector<std::string_view>& AllowedMoves(std::string_view from);

namespace detail {
inline constexpr std::string_view kCountOpenExceptions = R"sql(
SELECT count(*) FROM attendance_exceptions
WHERE work_date BETWEEN $1::date AND $2::date AND status = 'open' AND severity = 'critical')sql";
// $1, $2: local midnight of the day before the start and of the second day
// after the end.
inline constexpr std::string_view kCountUnmappedPunches = R"sql(
SELECT count(*) FROM clock_raw_punches p
JOIN clock_raw_punch_state s ON s.raw_punch_id = p.id
WHERE s.compilation_status IN ('unmapped', 'pending')
  AND p.record_time >= $1::timestamptz AND p.record_time < $2::timestamptz)sql";
inline constexpr std::string_view kCountUnapprovedOT = R"sql(
SELECT count(*) FROM overtime_flags
WHERE work_date BETWEEN $1::date AND $2::date AND status = 'flagged')sql";
inline int64_t ScanCount(const pqxx::row& r) { return r[0].as<int64_t>(); }
}  // namespace detail

// The checklist of the range start..end, on any query runner: the pool, a
// connection or an open transaction (then the counts see what it sees). Raw
// punches count by the site zone's dates: a punch recorded from the day
// before the start to the day after the end.
template <class Runner>
[[nodiscard]] Result<ReadinessChecklist> readiness(Runner& q, const Zone& zone, Date start, Date end) {
  using std::chrono::days;
  ReadinessChecklist r;
  auto exceptions =
      db::ScanOne(q, detail::kCountOpenExceptions, detail::ScanCount, db::DateParam(start), db::DateParam(end));
  if (!exceptions) return Fail("count open exceptions: ", exceptions.error());
  r.OpenExceptionsCount = *exceptions;
  auto punches =
      db::ScanOne(q, detail::kCountUnmappedPunches, detail::ScanCount, db::TimeParam(zone.StartOfDay(start - days(1))),
                  db::TimeParam(zone.StartOfDay(end + days(2))));
  if (!punches) return Fail("count unmapped punches: ", punches.error());
  r.UnmappedPunchesCount = *punches;
  auto flags = db::ScanOne(q, detail::kCountUnapprovedOT, detail::ScanCount, db::DateParam(start), db::DateParam(end));
  if (!flags) return Fail("count unapproved overtime: ", flags.error());
  r.UnapprovedOTCount = *flags;
  r.IsReady = r.OpenExceptionsCount == 0 && r.UnmappedPunchesCount == 0 && r.UnapprovedOTCount == 0;
  return r;
}

class Service {
 public:
  // The zone is the site's: it gives the dates of raw punch times.
  Service(std::shared_ptr<db::Pool> pool, Zone zone);

  // Every period, newest start date first, with the approver's and locker's
  // user names.
  [[nodiscard]] Result<std::vector<models::Period>> ListPeriods() const;
  // A new "open" period; the name must not be blank, the end not before the
  // start, and no existing period may share a date with it.
  [[nodiscard]] Result<models::Period> CreatePeriod(const models::Actor& actor, const std::string& name, Date start,
                                                    Date end) const;
  // The checklist of the period's range; an unknown period is an error.
  [[nodiscard]] Result<ReadinessChecklist> GetReadinessChecklist(std::string_view id) const;
  // One of the moves of AllowedMoves. Approving needs a ready checklist or
  // acknowledge; the reason, when given, is recorded with the audit event.
  [[nodiscard]] Status Transition(const models::Actor& actor, std::string_view to, bool acknowledge,
                                  std::string_view id, std::string_view reason = {}) const;
  // "approved" to "locked": locks every attendance day of the range that is
  // not locked yet.
  [[nodiscard]] Status LockPeriod(const models::Actor& actor, std::string_view id) const;
  // "locked" or "exported" back to "approved": unlocks the days the period
  // locked, marks its current batches "superseded_pending" and queues every
  // attendance day of the range for the worker. The reason is required.
  [[nodiscard]] Status ReopenPeriod(const models::Actor& actor, std::string_view reason, std::string_view id) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  Zone zone_;
};

}  // namespace kestrelon::period
