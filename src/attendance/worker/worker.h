// The attendance worker: every second it compiles new raw punches, once a
// minute it queues recent scheduled days that may have become absences, and
// it rebuilds pending employee-days one at a time.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "attendance/adjustment_row.h"
#include "attendance/engine.h"
#include "attendance/schedule.h"
#include "attendance/worker/day_store.h"
#include "common/time.h"
#include "db/db.h"
#include "overtime/evaluator.h"

namespace kestrelon::attendance {

inline constexpr std::chrono::seconds kTickInterval{1};
inline constexpr int kCompileBatch = 500;
inline constexpr int kClaimBatch = 50;
inline constexpr std::chrono::minutes sweepInterval{1};
inline constexpr int sweepLookback = 3;  // days

class Worker {
 public:
  Worker(std::shared_ptr<db::Pool> pool, Engine engine, Zone zone, TimeSource now = SystemNow);

  // Runs the loop until stop is requested; the first tick runs one second
  // after start, rounds never overlap and missed ticks are dropped.
  void Start(std::stop_token stop);
  // One round: compile, sweep when due, rebuild pending days; while claims
  // come back full the next claim follows at once, until stop is requested.
  void Tick(std::stop_token stop = {});
  Status SweepAbsences();
  // Claims and rebuilds pending requests while claims come back full, until
  // stop is requested; ends early when a claim's days were all busy in
  // another worker.
  void DrainPending(std::stop_token stop = {});
  // Claims up to kClaimBatch due requests and rebuilds them; a day whose
  // rebuild another worker holds, or whose request it completed meanwhile,
  // is skipped; a failed rebuild is logged and held back (recalc::Postpone).
  // Returns how many requests the claim held.
  size_t processPendingRequests();
  // Rebuilds one employee-day in one transaction and marks its request done.
  Status RebuildDay(std::string_view employee_id, Date work_date, int64_t dirty_seq);

  // What a claimed rebuild came to.
  enum class Claimed { kRebuilt, kBusy, kDone };
  // RebuildDay for a claimed request: does not wait for the day's rebuild
  // lock (kBusy while another transaction holds it) and does nothing when the
  // request is no longer pending at dirty_seq (kDone).
  Result<Claimed> RebuildClaimed(std::string_view employee_id, Date work_date, int64_t dirty_seq);

 private:
  // Everything that decides the day, as loaded on the rebuild's transaction.
  struct DayInputs {
    std::string employeeID;  // as the request names it
    RebuildInput in;
    DaySchedule schedule;              // roster, corrections, shift and absence code in force
    bool afterTermination = false;     // punches were set aside after the termination date
    overtime::Subject subject;         // the employee as the overtime rules see it
    int weekStart = 1;                 // the week start day setting
    std::optional<int64_t> processed;  // the request's processed_seq, when it exists
    std::optional<StoredDay> stored;   // the stored day, row-locked
    std::string inputsSeen;            // the snapshot of the first read (pg_snapshot text)
  };
  // Load, first statement: the employee, policy, holiday, week start,
  // processed_seq and stored day, in one read.
  Status loadHead(db::Tx& tx, const std::string& employee_id, Date work_date, DayInputs& d);
  // Load, the rest: the schedule, absence code, punches (with the
  // corrections' added and voided ones) and clock outages.
  Status loadDay(db::Tx& tx, DayInputs& d);
  // Compute: the day computation at the time source's now.
  RebuildOutput computeDay(const DayInputs& inputs) const;
  // Store: freeze a locked day, or write the day, sessions, exceptions,
  // snapshot and the week's overtime; then complete the request and commit.
  Status storeDay(db::Tx& tx, const DayInputs& inputs, const RebuildOutput& out, int64_t dirty_seq);

  Result<std::vector<models::PunchEvent>> loadPunches(db::Tx& tx, std::string_view employee_id, Instant from,
                                                      Instant to);
  Result<std::vector<TimeRange>> loadOutages(db::Tx& tx, Instant from, Instant to);
  Status complete(db::Tx& tx, std::string_view employee_id, Date work_date, int64_t dirty_seq);
  // The rebuild of a transaction that already holds the day's lock; a
  // claimed one ends as kDone when the request is no longer pending at
  // dirty_seq.
  Result<Claimed> rebuildLocked(db::Tx& tx, const std::string& employee_id, Date work_date, int64_t dirty_seq,
                                bool claimed);

  std::shared_ptr<db::Pool> pool_;
  Engine engine_;
  Zone zone_;
  TimeSource now_;
  Instant lastSweep_ = ZeroInstant();
  size_t settledLastClaim_ = 0;  // requests of the last claim rebuilt, found done or held back
};

// The time text of an "add_punch" correction: RFC 3339, else in the site zone
// "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM".
std::optional<Instant> ParseCorrectionTime(std::string_view text, const Zone& zone);

}  // namespace kestrelon::attendance
