#include "attendance/worker/worker.h"

#include "clock/compile/compile.h"
#include "daemon/guard.h"
#include "daemon/ticker.h"
#include "db/scan.h"
#include "log/log.h"
#include "recalc/recalc.h"

namespace kestrelon::attendance {

namespace {

// The published, scheduled roster days of the look-back that have no day yet
// or a day that is still "scheduled" or "open".
constexpr std::string_view kSweepDays = R"sql(
SELECT ra.employee_id, ra.work_date
FROM roster_assignments ra
LEFT JOIN attendance_days ad ON ad.employee_id = ra.employee_id AND ad.work_date = ra.work_date
WHERE ra.published_values IS NOT NULL
  AND (ra.published_values->>'shift_template_id') IS NOT NULL
  AND COALESCE((ra.published_values->>'is_day_off')::boolean, false) = false
  AND (ra.published_values->>'absence_code_id') IS NULL
  AND ra.work_date BETWEEN $1::date - $2::int AND $1::date
  AND (ad.id IS NULL OR (NOT ad.locked AND ad.day_status IN ('scheduled', 'open'))))sql";

const std::string kSweep = recalc::RequestEachSQL(kSweepDays);

}  // namespace

Worker::Worker(std::shared_ptr<db::Pool> pool, Engine engine, Zone zone, TimeSource now)
    : pool_(std::move(pool)), engine_(std::move(engine)), zone_(std::move(zone)), now_(std::move(now)) {}

void Worker::Start(std::stop_token stop) {
  log::Info().Msg("Starting Attendance Recalculation Worker daemon");
  daemon::Ticker ticker(kTickInterval);
  while (ticker.Wait(stop)) daemon::Guard("attendance worker round failed", [this] { Tick(); });
  log::Info().Msg("Stopping Attendance Worker daemon");
}

void Worker::Tick() {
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
  processPendingRequests();
}

Status Worker::SweepAbsences() {
  const Date today = zone_.DateOf(now_());
  auto r = pool_->Exec(kSweep, db::DateParam(today), sweepLookback);
  if (!r) return Fail(r.error());
  return {};
}

void Worker::processPendingRequests() {
  std::vector<recalc::Item> items;
  {
    auto rows = pool_->Exec(recalc::kSelectPending, kClaimBatch);
    if (!rows) {
      log::Error().Err(rows.error()).Msg("failed to claim recalc requests");
      return;
    }
    auto read = db::ScanRows(*rows, recalc::ScanItem);
    if (!read) {
      log::Error().Err(read.error()).Msg("failed to read recalc request");
      return;
    }
    items = std::move(*read);
  }
  for (const auto& item : items) {
    Status ok;
    try {
      ok = RebuildDay(item.employee_id, item.work_date, item.dirty_seq);
    } catch (...) {
      ok = Fail(db::CurrentError());
    }
    if (!ok) {
      log::Error()
          .Err(ok.error())
          .Str("employee_id", item.employee_id)
          .Str("work_date", FormatDate(item.work_date))
          .Msg("attendance rebuild failed; will retry");
    }
  }
}

}  // namespace kestrelon::attendance
