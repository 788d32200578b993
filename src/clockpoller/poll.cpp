// One poll of one clock, in its durability order: journal append and sync,
// then one ledger transaction per punch, then the acknowledgement. A failure
// anywhere before the acknowledgement leaves the clock's records marked new,
// so the next poll reads them again and the ledger skips what it has.
#include <limits>

#include "anviz/anviz.h"
#include "clockpoller/poller.h"
#include "log/log.h"

namespace kestrelon::clockpoller {

using namespace std::chrono;

namespace {

// Stores only the clock time and drift; last_polled_at and the error come from RecordFailure,
// which runs right after.
constexpr std::string_view kRecordDrift = "UPDATE devices SET clock_time = $2, time_drift_seconds = $3 WHERE id = $1";
constexpr std::string_view kRecordError = "UPDATE devices SET last_polled_at = $2, last_error = $3 WHERE id = $1";
// The first failure opens the outage from the last successful poll; later
// ones only replace the message of the open row.
constexpr std::string_view kOpenOutage = R"sql(
INSERT INTO device_poll_outages (device_id, started_at, last_error) VALUES ($1, $2, $3)
ON CONFLICT (device_id) WHERE ended_at IS NULL DO UPDATE SET last_error = EXCLUDED.last_error)sql";
// Touches only the open outage row, so on a healthy device it changes nothing.
constexpr std::string_view kCloseOutage =
    "UPDATE device_poll_outages SET ended_at = $2 WHERE device_id = $1 AND ended_at IS NULL";
// The same instant $2 fills last_polled_at, last_successful_poll_at and updated_at, and the
// previous error is cleared.
constexpr std::string_view kRecordSuccess = R"sql(
UPDATE devices
SET last_polled_at = $2, last_successful_poll_at = $2, last_error = NULL, clock_time = $3,
    time_drift_seconds = $4, user_count = $5, record_count = $6, updated_at = $2
WHERE id = $1)sql";
// There is one row per device and code. Seeing a user again refreshes the name and the time
// without adding a row.
constexpr std::string_view kUpsertDirectory = R"sql(
INSERT INTO device_user_inventory (device_id, clock_user_code, name_on_clock, last_seen_at)
VALUES ($1, $2, $3, $4)
ON CONFLICT (device_id, clock_user_code)
DO UPDATE SET name_on_clock = EXCLUDED.name_on_clock, last_seen_at = EXCLUDED.last_seen_at)sql";

// Whole seconds toward zero, kept inside the column's range (a clock may
// report a year far from now).
int DriftSeconds(Nanos drift) {
  // duration_cast truncates toward zero, so -1.9 s gives -1.
  const int64_t s = duration_cast<seconds>(drift).count();
  return static_cast<int>(std::clamp<int64_t>(s, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Whole seconds, halves away from zero.
Nanos RoundToSecond(Nanos d) {
  const Nanos half = milliseconds(500);
  // Negative values are mirrored so halves round away from zero: 1.5 s gives 2 s, -1.5 s gives -2
  // s, and 1.4 s gives 1 s.
  const int64_t s =
      d >= Nanos::zero() ? duration_cast<seconds>(d + half).count() : -duration_cast<seconds>(-d + half).count();
  return seconds(s);
}

}  // namespace

// Failures of the two writes are only logged, so the caller still gets the poll's own error.
Error Poller::RecordFailure(const models::Device& d, const std::string& message, const Error* cause) {
  log::Warn().Str("clock", d.Name).Msg(message);
  const Instant now = opts_.now();
  if (auto r = pool_->Exec(kRecordError, d.ID, db::TimeParam(now), message); !r) {
    log::Error().Err(r.error()).Str("clock", d.Name).Msg("failed to record clock error");
  }
  // A device that has never been polled successfully starts its outage now.
  const Instant started = d.LastSuccessfulPollAt.value_or(now);
  if (auto r = pool_->Exec(kOpenOutage, d.ID, db::TimeParam(started), message); !r) {
    log::Error().Err(r.error()).Str("clock", d.Name).Msg("failed to record clock outage");
  }
  std::string text = d.Name + ": " + message;
  return cause ? Error::WrapText(std::move(text), *cause) : Error::Plain(std::move(text));
}

Status Poller::PollClock(const models::Device& d) {
  // A lock failure returns before RecordFailure, so it opens no outage and updates no last_error.
  auto lock = opts_.device_locks->Lock(d.ID);
  if (!lock) return Fail(lock.error());

  // Declared after the lock, so the connection closes before the lock is let go.
  auto client = anviz::Dial(DialAddress(d), static_cast<uint32_t>(d.DeviceCode), opts_.clock_timeout);
  if (!client) return Fail(RecordFailure(d, client.error().text(), &client.error()));

  auto wall = client->GetDateTime();
  if (!wall) return Fail(RecordFailure(d, "unable to read clock time: " + wall.error().text(), &wall.error()));
  // The clock's wall time is read in the site zone. A positive drift means the clock runs ahead.
  const Instant clock_instant = clock::DeviceTimeUTC(*wall, svc_.zone());
  const Nanos drift = clock_instant - opts_.now();
  const int drift_seconds = DriftSeconds(drift);
  // The limit is exclusive, so a drift of exactly 5 minutes passes. Beyond it the punches stay on
  // the clock and the success fields are not updated.
  if (drift > kDriftLimit || drift < -Nanos(kDriftLimit)) {
    if (auto r = pool_->Exec(kRecordDrift, d.ID, db::TimeParam(clock_instant), drift_seconds); !r) {
      log::Error().Err(r.error()).Str("clock", d.Name).Msg("failed to record clock drift");
    }
    return Fail(RecordFailure(d,
                              "clock drift " + FormatDuration(RoundToSecond(drift)) + " exceeds " +
                                  FormatDuration(kDriftLimit) + "; punches not collected or acknowledged",
                              nullptr));
  }

  auto info = client->GetRecordInfo();
  if (!info) return Fail(RecordFailure(d, "unable to read record counts: " + info.error().text(), &info.error()));

  auto download = client->DownloadNewRecords();
  // Nothing has been acknowledged yet, so the clock keeps every record for the next poll.
  if (download.error) {
    return Fail(RecordFailure(d, "record download failed (clock not acknowledged): " + download.error->text(),
                              &*download.error));
  }
  const auto& records = download.items;
  if (!records.empty()) {
    // With no journal the records go straight to the ledger. A failed append stops the poll before
    // any ledger write.
    if (journal_) {
      std::vector<journal::Entry> entries;
      entries.reserve(records.size());
      for (const auto& r : records) {
        journal::Entry e;
        e.DeviceID = d.ID;
        e.Protocol = journal::kProtocolAnviz;
        e.Anviz = journal::Anviz{r.UserCode, r.PunchedAt, r.Backup, r.Type};
        entries.push_back(std::move(e));
      }
      if (auto st = journal_->Append(entries); !st) {
        return Fail(
            RecordFailure(d, "punch journal unavailable; clock not acknowledged: " + st.error().text(), &st.error()));
      }
    }

    int64_t inserted = 0;
    for (const auto& r : records) {
      // The clock's numeric user code is stored as its decimal text, and the punch time is
      // converted through the site zone.
      auto stored = svc_.InsertRawPunch(d.ID, std::to_string(r.UserCode),
                                        clock::DeviceTimeUTC(r.PunchedAt, svc_.zone()), r.Type, r.Backup, 0);
      if (!stored) {
        return Fail(RecordFailure(d, "ledger insert failed; clock not acknowledged: " + stored.error().text(),
                                  &stored.error()));
      }
      // Records the ledger already holds (from a re-read after a failed acknowledgement) are not
      // counted as new.
      if (stored->inserted) ++inserted;
    }

    // The number acknowledged is the number downloaded, not the number newly inserted.
    if (auto st = client->ClearNewRecords(static_cast<int64_t>(records.size())); !st) {
      return Fail(RecordFailure(
          d, "acknowledge failed (records are safe; will be re-read idempotently): " + st.error().text(), &st.error()));
    }
    log::Info()
        .Str("clock", d.Name)
        .Int("downloaded", static_cast<int64_t>(records.size()))
        .Int("new", inserted)
        .Msg("Punches collected");
  }

  // A failed directory refresh is only logged and does not fail the poll.
  RefreshDirectory(d, *client);

  const Instant now = opts_.now();
  // A failure to close the outage is logged only, and the success update still runs.
  if (auto r = pool_->Exec(kCloseOutage, d.ID, db::TimeParam(now)); !r) {
    log::Error().Err(r.error()).Str("clock", d.Name).Msg("failed to close clock outage");
  }
  auto updated = pool_->Exec(kRecordSuccess, d.ID, db::TimeParam(now), db::TimeParam(clock_instant), drift_seconds,
                             static_cast<int>(info->Users()), static_cast<int>(info->AllRecords()));
  // Only this failure is returned without RecordFailure, so no outage is opened for it.
  if (!updated) return Fail(updated.error());
  return {};
}

void Poller::RefreshDirectory(const models::Device& d, anviz::Client& client) {
  {
    std::lock_guard lock(mu_);
    auto it = directory_.find(d.ID);
    // The refresh runs at most once per device every 15 minutes. The mutex is released before the
    // download so other polls are not held up.
    if (it != directory_.end() && opts_.now() - it->second < kDirectoryMaxAge) return;
  }
  auto staff = client.DownloadEmployees();
  if (staff.error) {
    log::Warn().Err(*staff.error).Str("clock", d.Name).Msg("enrolled-user directory refresh failed");
    return;
  }
  const Instant now = opts_.now();
  for (const auto& s : staff.items) {
    if (auto r = pool_->Exec(kUpsertDirectory, d.ID, std::to_string(s.UserCode), s.Name, db::TimeParam(now)); !r) {
      log::Warn().Err(r.error()).Str("clock", d.Name).Msg("directory upsert failed");
      // The refresh stops at the first failed upsert and leaves the timestamp unset, so the next
      // poll tries again.
      return;
    }
  }
  std::lock_guard lock(mu_);
  // The timestamp is written only after every upsert succeeded.
  directory_[d.ID] = now;
}

}  // namespace kestrelon::clockpoller
