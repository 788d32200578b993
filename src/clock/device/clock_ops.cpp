// The operations that talk to a clock: probe, time synchronisation and
// collection on demand.
#include <limits>

#include "anviz/anviz.h"
#include "audit/audit.h"
#include "clock/device/service.h"
#include "clock/device_lock.h"
#include "clock/device_row.h"
#include "clockpoller/poller.h"
#include "common/text.h"
#include "db/scan.h"
#include "log/log.h"

namespace kestrelon::clock {

using namespace std::chrono;

namespace {

// A failed probe touches only last_polled_at and last_error; last_successful_poll_at, the counters
// and updated_at keep their values.
constexpr std::string_view kRecordProbeFailure =
    "UPDATE devices SET last_polled_at = $2, last_error = $3 WHERE id = $1::uuid";
// A successful probe clears last_error and uses the same instant ($7) for both poll times and
// updated_at.
constexpr std::string_view kRecordProbe = R"sql(
UPDATE devices
SET serial_number = $2, user_count = $3, record_count = $4, clock_time = $5, time_drift_seconds = $6,
    last_polled_at = $7, last_successful_poll_at = $7, last_error = NULL, updated_at = $7
WHERE id = $1::uuid)sql";
constexpr std::string_view kRecordClockTime =
    "UPDATE devices SET clock_time = $2, time_drift_seconds = $3, updated_at = $4 WHERE id = $1::uuid";

// Whole seconds toward zero, kept inside the column's range (a clock may
// report a year far from now).
int64_t DriftSeconds(Nanos drift) {
  // duration_cast truncates toward zero, so a drift of -1.9 s becomes -1 and one of 1.9 s becomes
  // 1; the clamp keeps the value within int before it is bound as int.
  const int64_t s = duration_cast<seconds>(drift).count();
  return std::clamp<int64_t>(s, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

int CounterValue(int64_t v) {
  // Negative counts become 0 and counts above the int maximum become that maximum.
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

}  // namespace

void DeviceService::RecordProbeFailure(const std::string& id, const std::string& message) const {
  // A failed write is only logged: the caller still returns its own failure message to the user.
  if (auto r = pool_->Exec(kRecordProbeFailure, id, db::TimeParam(opts_.now()), message); !r) {
    log::Error().Err(r.error()).Str("device_id", id).Msg("failed to record clock error");
  }
}

Result<ProbeResult> DeviceService::Probe(std::string_view id) const {
  // An unknown device is a failure of this read ("no rows"), not a named
  // error: the probe answers it like any other internal failure.
  auto d = db::ScanOne(*pool_, kSelectDeviceByID, [](const pqxx::row& r) { return ScanDevice(r); }, std::string(id));
  if (!d) return Fail("device not found: ", d.error());

  ProbeResult res;
  // Records the failure on the device and returns the result with Success false and the message;
  // the probe's result is still a success value, not an error.
  auto failed = [&](std::string message) {
    RecordProbeFailure(d->ID, message);
    res.ErrorMessage = std::move(message);
    return res;
  };
  // Unusable connection settings are recorded on the device like a clock failure.
  if (auto ok = CheckConnectionSettings(*d); !ok) return failed(ok.error().text());
  auto ticket = gate_->TryEnter();
  if (!ticket) {
    // Not a clock failure: nothing is recorded on the device.
    res.ErrorMessage = kTooManyClockTalks;
    return res;
  }

  Instant clock_instant;
  anviz::RecordInfo info;
  std::string serial;
  {
    // The client lives only in this block, so it is gone before the database write below.
    auto client = anviz::Dial(clockpoller::DialAddress(*d), static_cast<uint32_t>(d->DeviceCode), opts_.clock_timeout);
    if (!client) return failed(client.error().text());
    auto wall = client->GetDateTime();
    if (!wall) return failed("unable to read clock time: " + wall.error().text());
    // The clock reports wall time in the site zone; it is converted to an instant before comparing
    // with now.
    clock_instant = DeviceTimeUTC(*wall, store_.zone());
    auto counts = client->GetRecordInfo();
    if (!counts) return failed("unable to read record counts: " + counts.error().text());
    info = *counts;
    auto sn = client->GetSN();
    if (!sn) return failed("unable to read serial number: " + sn.error().text());
    serial = *sn;
  }
  // now is taken after the clock reads, and drift is clock minus now: a clock reading 10:00:05 at
  // 10:00:00 gives +5.
  const Instant now = opts_.now();
  res.Success = true;
  res.SerialNumber = serial;
  res.UserCount = info.Users();
  res.RecordCount = info.AllRecords();
  res.ClockTime = clock_instant;
  res.TimeDriftSeconds = DriftSeconds(clock_instant - now);
  // The row gets clamped counts while res keeps the counts as read; the drift already fits int
  // because DriftSeconds clamped it.
  auto stored = pool_->Exec(kRecordProbe, d->ID, serial, CounterValue(res.UserCount), CounterValue(res.RecordCount),
                            db::TimeParam(clock_instant), static_cast<int>(res.TimeDriftSeconds), db::TimeParam(now));
  if (!stored) return Fail("failed to record probe: ", stored.error());
  return res;
}

Result<SyncTimeResult> DeviceService::SyncTime(const models::Actor& actor, std::string_view id) const {
  auto lock = LockDevice(*pool_, id);
  if (!lock) {
    // ErrDeviceBusy is passed through unwrapped so callers can still match it; other lock failures
    // are wrapped.
    if (Is(lock.error(), ErrDeviceBusy())) return Fail(lock.error());
    return Fail("failed to lock device: ", lock.error());
  }
  auto d = GetDevice(id);
  if (!d) return Fail(d.error());

  // Clock failures change no device column.
  SyncTimeResult res;
  auto failed = [&](std::string message) {
    res.ErrorMessage = std::move(message);
    return res;
  };
  if (auto ok = CheckConnectionSettings(*d); !ok) return failed(ok.error().text());
  auto ticket = gate_->TryEnter();
  // Unlike Probe, a full gate is an error result rather than an ErrorMessage.
  if (!ticket) return Fail(ErrTooManyClockTalks());

  Instant clock_instant;
  {
    auto client = anviz::Dial(clockpoller::DialAddress(*d), static_cast<uint32_t>(d->DeviceCode), opts_.clock_timeout);
    if (!client) return failed(client.error().text());
    // The clock is set to now in the site zone and then read back; the stored time and drift come
    // from the read-back, not from the value sent.
    if (auto ok = client->SetDateTime(opts_.now(), store_.zone()); !ok) {
      return failed("failed to set device time: " + ok.error().text());
    }
    auto wall = client->GetDateTime();
    if (!wall) return failed("failed to verify device time: " + wall.error().text());
    clock_instant = DeviceTimeUTC(*wall, store_.zone());
  }
  const Instant now = opts_.now();
  res.Success = true;
  res.ClockTime = clock_instant;
  res.TimeDriftSeconds = DriftSeconds(clock_instant - now);
  if (auto r = pool_->Exec(kRecordClockTime, d->ID, db::TimeParam(clock_instant), static_cast<int>(res.TimeDriftSeconds),
                           db::TimeParam(now));
      !r) {
    return Fail("failed to record device time: ", r.error());
  }

  audit::Event ev;
  // An empty actor ID leaves ActorID unset.
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = "device.sync_time";
  ev.EntityType = "device";
  ev.EntityID = d->ID;
  ev.NewValues = JsonObject()
                     .Set("clock_time", models::TimeValue(clock_instant))
                     .Set("time_drift_seconds", res.TimeDriftSeconds)
                     .Take();
  // The clock is already set: a lost audit line must not turn that into a failure.
  (void)audit::LogPool(*pool_, ev);
  return res;
}

Status DeviceService::CollectNow(std::string_view id) const {
  if (!poller_) return Fail(ErrPollerNotConfigured());
  // Read first, so that settings that cannot be dialled are refused before the
  // poller connects, and the poll's own failures ("NAME: MESSAGE") can be told
  // apart from database failures.
  auto d = GetDevice(id);
  if (!d) return Fail(d.error());
  // An inactive device is refused before any connection is made.
  if (!d->IsActive) return Fail(clockpoller::ErrDeviceInactive());
  if (auto ok = CheckConnectionSettings(*d); !ok) {
    // Settings errors are wrapped with ErrCollectFailed in the same "NAME: message" shape as the
    // poll's own failures.
    return Fail(Error::WrapText(d->Name + ": " + ok.error().text(), ErrCollectFailed()));
  }
  auto ticket = gate_->TryEnter();
  if (!ticket) return Fail(ErrTooManyClockTalks());

  auto st = poller_->PollDevice(d->ID);
  if (st) return {};
  const Error& err = st.error();
  // Busy, not found and inactive come back unchanged so callers can match them.
  if (Is(err, ErrDeviceBusy()) || Is(err, ErrNotFound()) || Is(err, clockpoller::ErrDeviceInactive())) {
    return Fail(err);
  }
  // A non-database error whose text starts with the device name is the poll's own failure;
  // anything else is wrapped as a general collection failure.
  const bool poll_failure = err.kind() != ErrorKind::kDatabase && HasPrefix(err.text(), d->Name + ": ");
  if (poll_failure) return Fail(Error::WrapText(err.text(), ErrCollectFailed()));
  return Fail("failed to collect from device: ", err);
}

}  // namespace kestrelon::clock
