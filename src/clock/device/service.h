// Device administration: registering and editing the site's time clocks,
// switching them on and off for polling, probing them, setting their time,
// collecting from them on demand through the embedded poller, and their
// outage, enrolled-user and punch lists. Every change runs in one transaction
// with its audit event; clock failures of probe and time synchronisation are
// answered inside the result, never as errors.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock/device/records.h"
#include "clock/device/talk_gate.h"
#include "clock/device/validate.h"
#include "clock/store.h"
#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "models/devices.h"
#include "models/users.h"

namespace kestrelon::clockpoller {
class Poller;
}

namespace kestrelon::clock {

// "poller not configured": the api runs without an embedded poller.
const Error& ErrPollerNotConfigured();
// Marks a failed collection whose text is the poll's own message ("NAME:
// MESSAGE"); the error's text is answered to the client.
const Error& ErrCollectFailed();
// "too many clock operations in progress; retry shortly".
const Error& ErrTooManyClockTalks();

class DeviceService {
 public:
  struct Options {
    // Limit on connecting to a clock and on each exchange with it.
    std::chrono::nanoseconds clock_timeout = std::chrono::seconds(10);
    TimeSource now = SystemNow;
    // Clock conversations (probe, time synchronisation, collection) held at
    // once; past it a request is answered at once.
    int max_clock_talks = 8;
  };

  // poller may be null: collection then answers ErrPollerNotConfigured.
  DeviceService(std::shared_ptr<db::Pool> pool, Zone zone, std::shared_ptr<clockpoller::Poller> poller);
  DeviceService(std::shared_ptr<db::Pool> pool, Zone zone, std::shared_ptr<clockpoller::Poller> poller, Options opts);

  db::Pool& pool() const { return *pool_; }

  // Every device ordered by name.
  [[nodiscard]] Result<std::vector<models::Device>> List() const;
  // ErrNotFound when there is no such device.
  [[nodiscard]] Result<models::Device> GetDevice(std::string_view id) const;

  // Inserts the device (settings normalised and checked as on update; an
  // absent active flag registers it inactive) and audits "device.register".
  // The answer echoes the settings with id and time stamps filled in.
  [[nodiscard]] Result<models::Device> Register(const models::Actor& actor, DeviceSettings in) const;
  // Validates, updates (the active flag only when given), audits
  // "device.update" and answers the row as stored. ErrNotFound when missing.
  [[nodiscard]] Result<models::Device> UpdateDeviceWithActive(const models::Actor& actor, std::string_view id,
                                                              DeviceSettings in) const;
  // Writes the flag (even an unchanged one) and audits "device.set_active".
  [[nodiscard]] Status SetDeviceActive(const models::Actor& actor, bool active, std::string_view id) const;

  // Reads clock time, counters and serial number without the device lock and
  // records the outcome on the device. Errors only for database failures
  // ("device not found: %w" for an unknown device).
  [[nodiscard]] Result<ProbeResult> Probe(std::string_view id) const;
  // Under the device lock (ErrDeviceBusy), sets the clock to the site time and
  // reads it back; ErrNotFound for an unknown device. Audits
  // "device.sync_time" on its own; a failure of that audit is ignored.
  [[nodiscard]] Result<SyncTimeResult> SyncTime(const models::Actor& actor, std::string_view id) const;
  // Collect on demand: the embedded poller's PollDevice. ErrNotFound,
  // clockpoller::ErrDeviceInactive(), ErrDeviceBusy and ErrPollerNotConfigured
  // as they are; a failed poll as ErrCollectFailed with the poll's message;
  // database failures wrapped.
  [[nodiscard]] Status CollectNow(std::string_view id) const;

  // Newest first, at most 50; null-safe for unknown devices (empty list).
  [[nodiscard]] Result<std::vector<DeviceOutageItem>> ListDeviceOutages(std::string_view id) const;
  // The enrolled users joined to the mappings current on the site's date.
  [[nodiscard]] Result<std::vector<DeviceUserItem>> ListDeviceUsers(std::string_view id) const;
  // Newest record time first, at most 100.
  [[nodiscard]] Result<std::vector<DevicePunchItem>> ListDevicePunches(std::string_view id) const;

 private:
  // Records a failed probe on the device (logged, never returned).
  void RecordProbeFailure(const std::string& id, const std::string& message) const;

  std::shared_ptr<db::Pool> pool_;
  Service store_;
  std::shared_ptr<clockpoller::Poller> poller_;
  Options opts_;
  std::shared_ptr<TalkGate> gate_;
};

// The base query of the paged device punch list: $1 is the device id; the
// columns are those of DevicePunchItem.
extern const std::string kDevicePunchPageSQL;

}  // namespace kestrelon::clock
