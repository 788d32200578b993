// The per-device advisory lock that keeps two pollers (the poller program and
// the API's collect-on-demand and time synchronisation) off one clock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/db.h"

namespace kestrelon::clock {

// "device is busy; retry after the current collection finishes".
const Error& ErrDeviceBusy();

// A held device lock. The lock lives in a database session of its own, so it
// is held for the whole poll and released by the server if the process dies.
class DeviceLock {
 public:
  DeviceLock(DeviceLock&&) noexcept;
  DeviceLock& operator=(DeviceLock&&) noexcept;
  ~DeviceLock();

  // Unlocks (bounded by a 5-second limit of its own) and closes the session;
  // harmless when called again.
  void Release();

 private:
  friend Result<DeviceLock> LockDevice(db::Pool& pool, std::string_view device_id);
  struct Session;
  explicit DeviceLock(std::unique_ptr<Session> s);
  std::unique_ptr<Session> session_;
};

// Takes the session-level lock pg_try_advisory_lock(hashtextextended(ID, 31809))
// on a dedicated connection with the pool's settings, without waiting:
// ErrDeviceBusy when another session holds it.
[[nodiscard]] Result<DeviceLock> LockDevice(db::Pool& pool, std::string_view device_id);

}  // namespace kestrelon::clock
