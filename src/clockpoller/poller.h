// The clock poller: visits every active clock once per interval, makes its
// new punches durable (journal first, then the raw punch ledger) and only
// then lets the clock forget them. It keeps each clock's health in the
// database and backs off from failing clocks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "clock/device_lock.h"
#include "clock/store.h"
#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "journal/journal.h"
#include "models/devices.h"

namespace kestrelon::anviz {
class Client;
}

namespace kestrelon::clockpoller {

// "device is inactive", from PollDevice.
const Error& ErrDeviceInactive();

inline constexpr std::chrono::minutes kDriftLimit{5};
inline constexpr std::chrono::minutes kDirectoryMaxAge{15};
inline constexpr std::chrono::minutes kMaxBackoff{10};

struct Options {
  // Limit on connecting to a clock and on each exchange with it.
  std::chrono::nanoseconds clock_timeout = std::chrono::seconds(10);
  TimeSource now = SystemNow;
  // Told of every poll of a cycle or of collect-on-demand, with its
  // duration and outcome (for measurements); may be empty.
  std::function<void(const models::Device&, std::chrono::nanoseconds took, bool ok)> on_poll = {};
  // The sessions the device locks are taken on; empty: the pool's
  // (clock::LockSessions::Of), shared with every other taker in the process.
  std::shared_ptr<clock::LockSessions> device_locks = {};
};

class Poller {
 public:
  // journal may be null (journal disabled); interval_sec below 15 is raised
  // to 15.
  Poller(std::shared_ptr<db::Pool> pool, clock::Service svc, std::shared_ptr<journal::Writer> journal, int interval_sec,
         Options opts = {});

  // The loop: one cycle at once, then one per tick, until stop is requested.
  // A cycle that outlasts the interval is followed at once by the next (one
  // tick is kept pending, never a burst).
  void Start(std::stop_token stop);

  // One cycle: polls every active device that is due, each in its own task,
  // and returns when all have finished.
  void RunCycle();

  // One full poll of one device (lock, clock time, drift limit, counters,
  // download, journal, ledger, acknowledgement, directory, health). Failures
  // after the lock are recorded on the device and returned as "NAME: MESSAGE";
  // a busy lock, a lost lock connection or a failed final status update is
  // returned unchanged.
  Status PollClock(const models::Device& d);

  // Collect on demand: polls the device at once, whatever its back-off, and
  // records the outcome like a scheduled poll. clock::ErrNotFound() for an
  // unknown device, ErrDeviceInactive() for an inactive one.
  Status PollDevice(std::string_view device_id);

  int interval_sec() const { return interval_sec_; }

  // Back-off state of one device, for inspection.
  struct Backoff {
    int failures = 0;
    std::optional<Instant> retry_at;
  };
  Backoff BackoffOf(const std::string& device_id) const;
  // When the device's enrolled-user directory was last refreshed.
  std::optional<Instant> DirectoryRefreshedAt(const std::string& device_id) const;

 private:
  // Polls and records the outcome for back-off.
  Status PollAndRecord(const models::Device& d);
  // PollAndRecord for a cycle's task: an exception is logged, never thrown.
  void PollGuarded(const models::Device& d);
  void RecordOutcome(const std::string& device_id, bool ok);
  bool Due(const std::string& device_id, Instant now) const;
  // Logs, stores on the device and its outage, and returns "NAME: message".
  Error RecordFailure(const models::Device& d, const std::string& message, const Error* cause);
  void RefreshDirectory(const models::Device& d, anviz::Client& client);

  std::shared_ptr<db::Pool> pool_;
  clock::Service svc_;
  std::shared_ptr<journal::Writer> journal_;
  int interval_sec_;
  Options opts_;

  mutable std::mutex mu_;
  std::map<std::string, int> failures_;
  std::map<std::string, Instant> retry_at_;
  std::map<std::string, Instant> directory_;
};

// The address dialled for a device: "IP:PORT", an IPv6 address in brackets.
std::string DialAddress(const models::Device& d);

}  // namespace kestrelon::clockpoller
