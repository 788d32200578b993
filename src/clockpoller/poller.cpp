/*
 * Schedules the clock polls. Start runs RunCycle once and then on each tick. RunCycle lists the
 * devices, skips inactive ones and those still backing off, polls each remaining device on its own
 * thread and waits for all of them. PollAndRecord wraps PollClock, updates the failure count and
 * retry time and reports to on_poll; PollDevice takes the same path on demand without checking
 * Due. mu_ guards the failure, retry and directory maps, which the poll threads share.
 */
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "clockpoller/poller.h"
#include "common/uuid.h"
#include "daemon/guard.h"
#include "daemon/ticker.h"
#include "log/log.h"

namespace kestrelon::clockpoller {

using namespace std::chrono;

const Error& ErrDeviceInactive() {
  static const Error e = Error::Sentinel("device is inactive");
  return e;
}

std::string DialAddress(const models::Device& d) {
  // An address containing a colon and not already in brackets is bracketed, so the port separator
  // stays unambiguous.
  const bool v6 = d.IPAddress.find(':') != std::string::npos && !d.IPAddress.starts_with('[');
  return (v6 ? "[" + d.IPAddress + "]" : d.IPAddress) + ":" + std::to_string(d.TCPPort);
}

Poller::Poller(std::shared_ptr<db::Pool> pool, clock::Service svc, std::shared_ptr<journal::Writer> journal,
               int interval_sec, Options opts)
    : pool_(std::move(pool)),
      svc_(std::move(svc)),
      journal_(std::move(journal)),
      interval_sec_(std::max(interval_sec, 15)),
      opts_(std::move(opts)) {
  if (!opts_.device_locks) opts_.device_locks = clock::LockSessions::Of(*pool_);
}

void Poller::Start(std::stop_token stop) {
  log::Info().Int("interval_sec", interval_sec_).Msg("Starting Anviz Clock Poller daemon");
  daemon::Ticker ticker{seconds(interval_sec_)};
  // The first cycle runs before the ticker's first wait, so polling begins at start-up.
  daemon::Guard("clock poll cycle failed", [this] { RunCycle(); });
  while (ticker.Wait(stop)) daemon::Guard("clock poll cycle failed", [this] { RunCycle(); });
  log::Info().Msg("Stopping Clock Poller daemon");
}

void Poller::RunCycle() {
  auto devices = svc_.List();
  if (!devices) {
    log::Error().Err(devices.error()).Msg("Failed to list devices for polling");
    return;
  }
  // One "now" serves every Due check in the cycle.
  const Instant now = opts_.now();
  // A failed poll is logged and recorded as an outage by the poll itself;
  // the cycle goes on with the other clocks.
  std::vector<std::jthread> tasks;
  for (const auto& d : *devices) {
    if (!d.IsActive || !Due(d.ID, now)) continue;
    try {
      // The device is copied into the task, so it outlives the loop variable.
      tasks.emplace_back([this, d] { PollGuarded(d); });
    } catch (const std::system_error& e) {
      // Out of threads: poll this one here rather than skip it.
      log::Error().ErrText(e.what()).Str("clock", d.Name).Msg("failed to start poll task");
      PollGuarded(d);
    }
  }
  // The jthreads join here: the next cycle starts only after every poll ended.
}

Status Poller::PollDevice(std::string_view device_id) {
  auto devices = svc_.List();
  if (!devices) return Fail(devices.error());
  const auto id = ParseUUID(device_id);
  // An unparsable ID leaves id empty, nothing matches, and the result is not-found.
  const auto it =
      std::find_if(devices->begin(), devices->end(), [&](const models::Device& d) { return id && d.ID == *id; });
  if (it == devices->end()) return Fail(clock::ErrNotFound());
  if (!it->IsActive) return Fail(ErrDeviceInactive());
  return PollAndRecord(*it);
}

void Poller::PollGuarded(const models::Device& d) {
  // An escaped exception would end the process from the task's thread.
  try {
    (void)PollAndRecord(d);
  } catch (...) {
    log::Error().ErrText(daemon::CurrentExceptionText()).Str("clock", d.Name).Msg("clock poll failed");
  }
}

Status Poller::PollAndRecord(const models::Device& d) {
  const auto start = steady_clock::now();
  auto st = PollClock(d);
  RecordOutcome(d.ID, st.has_value());
  if (opts_.on_poll) opts_.on_poll(d, steady_clock::now() - start, st.has_value());
  return st;
}

bool Poller::Due(const std::string& device_id, Instant now) const {
  std::lock_guard lock(mu_);
  auto it = retry_at_.find(device_id);
  // A device with no retry entry, one that never failed or has recovered, is always due.
  return it == retry_at_.end() || now >= it->second;
}

void Poller::RecordOutcome(const std::string& device_id, bool ok) {
  const Instant now = opts_.now();
  std::lock_guard lock(mu_);
  if (ok) {
    failures_.erase(device_id);
    retry_at_.erase(device_id);
    return;
  }
  const int failures = ++failures_[device_id];
  // The interval doubled once per consecutive failure (six doublings at
  // most), and never more than ten minutes.
  const auto delay = std::min<Nanos>(seconds(interval_sec_) * (int64_t{1} << std::min(failures, 6)), kMaxBackoff);
  retry_at_[device_id] = now + delay;
}

Poller::Backoff Poller::BackoffOf(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  Backoff b;
  // A healthy device reports 0 failures and no retry time.
  if (auto it = failures_.find(device_id); it != failures_.end()) b.failures = it->second;
  if (auto it = retry_at_.find(device_id); it != retry_at_.end()) b.retry_at = it->second;
  return b;
}

std::optional<Instant> Poller::DirectoryRefreshedAt(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  if (auto it = directory_.find(device_id); it != directory_.end()) return it->second;
  return std::nullopt;
}

}  // namespace kestrelon::clockpoller
