#include "attendance/worker/worker.h"

#include "clock/compile/compile.h"
#include "daemon/guard.h"
#include "daemon/ticker.h"
#include "db/scan.h"
#include "log/log.h"
#include "recalc/recalc.h"

namespace kestrelon::attendance {

namespace {

// The published, scheduled roster days of the look-back that have no day yet,
// or a day still "scheduled" or "open" that a rebuild could change: never
// rebuilt with the change stamps, due by its recheck time ($3, the worker's
// now), or rebuilt before a committed change of the shared inputs (one its
// snapshot does not see; every id below the snapshot's xmin is seen, which
// lets the key's index skip the older stamps).
constexpr std::string_view kSweepDays = R"sql(
SELECT ra.employee_id, ra.work_date
FROM roster_assignments ra
LEFT JOIN attendance_days ad ON ad.employee_id = ra.employee_id AND ad.work_date = ra.work_date
WHERE ra.published_values IS NOT NULL
  AND (ra.published_values->>'shift_template_id') IS NOT NULL
  AND COALESCE((ra.published_values->>'is_day_off')::boolean, false) = false
  AND (ra.published_values->>'absence_code_id') IS NULL
  AND ra.work_date BETWEEN $1::date - $2::int AND $1::date
  AND (ad.id IS NULL OR (
    NOT ad.locked AND ad.day_status IN ('scheduled', 'open') AND (
      ad.inputs_seen IS NULL
      OR ad.recheck_at <= $3::timestamptz
      OR EXISTS (SELECT 1 FROM attendance_input_changes c
                 WHERE c.xid >= pg_snapshot_xmin(ad.inputs_seen) AND NOT pg_visible_in_snapshot(c.xid, ad.inputs_seen))))))sql";

// A change stamp goes once it is a day old (no rebuild that started before
// it is still running) and every day a sweep could still take, from the
// look-back on, has seen it.
constexpr std::string_view kPruneChanges = R"sql(
DELETE FROM attendance_input_changes c
WHERE c.changed_at < now() - interval '1 day'
  AND NOT EXISTS (
    SELECT 1 FROM attendance_days ad
    WHERE ad.work_date >= $1::date - $2::int AND NOT ad.locked AND ad.day_status IN ('scheduled', 'open')
      AND ad.inputs_seen IS NOT NULL AND NOT pg_visible_in_snapshot(c.xid, ad.inputs_seen)))sql";

const std::string kSweep = recalc::RequestEachSQL(kSweepDays);

}  // namespace

Worker::Worker(std::shared_ptr<db::Pool> pool, Engine engine, Zone zone, TimeSource now)
    : pool_(std::move(pool)), engine_(std::move(engine)), zone_(std::move(zone)), now_(std::move(now)) {}

void Worker::Start(std::stop_token stop) {
  log::Info().Msg("Starting Attendance Recalculation Worker daemon");
  daemon::Ticker ticker(kTickInterval);
  while (ticker.Wait(stop)) daemon::Guard("attendance worker round failed", [&] { Tick(stop); });
  log::Info().Msg("Stopping Attendance Worker daemon");
}

void Worker::Tick(std::stop_token stop) {
  auto compiled = clock::CompilePending(*pool_, zone_, kCompileBatch,
                                        [this](db::Tx& tx, const std::string& employee_id, Instant at, Date work_date) {
                                          return QueuePunchDays(tx, employee_id, at, work_date, zone_);
                                        });
  if (compiled.error) {
    log::Error().Err(*compiled.error).Msg("raw punch compilation failed");
  } else if (compiled.decided > 0) {
    log::Debug().Int("compiled", compiled.decided).Msg("raw punches compiled");
  }
  if (IsZero(lastSweep_) || now_() - lastSweep_ >= sweepInterval) {
    if (auto ok = SweepAbsences(); !ok) log::Error().Err(ok.error()).Msg("absence sweep failed");
    lastSweep_ = now_();
  }
  DrainPending(stop);
}

void Worker::DrainPending(std::stop_token stop) {
  // A full claim means more is waiting: the next claim follows at once
  // rather than a tick later. A claim whose days were all busy in another
  // worker ends the round, so it never spins on them.
  while (!stop.stop_requested()) {
    const size_t claimed = processPendingRequests();
    if (claimed < static_cast<size_t>(kClaimBatch) || settledLastClaim_ == 0) break;
  }
}

Status Worker::SweepAbsences() {
  const Instant now = now_();
  const Date today = zone_.DateOf(now);
  if (auto r = pool_->Exec(kPruneChanges, db::DateParam(today), sweepLookback); !r) return Fail(r.error());
  auto r = pool_->Exec(kSweep, db::DateParam(today), sweepLookback, db::TimeParam(now));
  if (!r) return Fail(r.error());
  return {};
}

size_t Worker::processPendingRequests() {
  settledLastClaim_ = 0;
  std::vector<recalc::Item> items;
  {
    auto rows = pool_->Exec(recalc::kSelectPending, kClaimBatch);
    if (!rows) {
      log::Error().Err(rows.error()).Msg("failed to claim recalc requests");
      return 0;
    }
    auto read = db::ScanRows(*rows, recalc::ScanItem);
    if (!read) {
      log::Error().Err(read.error()).Msg("failed to read recalc request");
      return 0;
    }
    items = std::move(*read);
  }
  for (const auto& item : items) {
    Result<Claimed> done;
    try {
      done = RebuildClaimed(item.employee_id, item.work_date, item.dirty_seq);
    } catch (...) {
      done = Fail(db::CurrentError());
    }
    if (done) {
      if (*done != Claimed::kBusy) ++settledLastClaim_;
      continue;
    }
    // Held back with a growing wait, so it never holds up the queue; the
    // request stays until a rebuild completes it.
    auto retry = recalc::Postpone(*pool_, item.employee_id, item.work_date, item.dirty_seq, done.error().text());
    if (retry) ++settledLastClaim_;
    auto line = log::Error();
    line.Err(done.error()).Str("employee_id", item.employee_id).Str("work_date", FormatDate(item.work_date));
    if (retry && *retry) {
      line.Int("attempt", (*retry)->attempts).Str("retry_at", FormatRFC3339((*retry)->retry_at));
    } else {
      line.Int("attempt", item.attempts + 1);
    }
    line.Msg("attendance rebuild failed; will retry");
    if (!retry) {
      log::Error()
          .Err(retry.error())
          .Str("employee_id", item.employee_id)
          .Str("work_date", FormatDate(item.work_date))
          .Msg("failed to hold back recalc request");
    }
  }
  return items.size();
}

}  // namespace kestrelon::attendance
