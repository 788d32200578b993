#include "clock/device_lock.h"

#include "common/uuid.h"
#include "db/locks.h"

namespace kestrelon::clock {

namespace {

constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(hashtextextended($1, $2))";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(hashtextextended($1, $2))";

}  // namespace

struct DeviceLock::Session {
  std::unique_ptr<pqxx::connection> conn;
  std::string device_id;
};

const Error& ErrDeviceBusy() {
  static const Error e = Error::Sentinel("device is busy; retry after the current collection finishes");
  return e;
}

DeviceLock::DeviceLock(std::unique_ptr<Session> s) : session_(std::move(s)) {}
DeviceLock::DeviceLock(DeviceLock&&) noexcept = default;
DeviceLock& DeviceLock::operator=(DeviceLock&& o) noexcept {
  if (this != &o) {
    Release();
    session_ = std::move(o.session_);
  }
  return *this;
}
DeviceLock::~DeviceLock() { Release(); }

void DeviceLock::Release() {
  if (!session_) return;
  std::unique_ptr<Session> s = std::move(session_);
  try {
    pqxx::nontransaction tx(*s->conn);
    // Its own limit, whatever state the poll ended in; closing the session
    // below releases the lock in any case.
    tx.exec("SET statement_timeout = 5000");
    tx.exec_params(std::string(kUnlock), s->device_id, db::locks::kDeviceSeed);
  } catch (...) {
  }
  s->conn.reset();
}

Result<DeviceLock> LockDevice(db::Pool& pool, std::string_view device_id) {
  // The lock belongs to the session that takes it and must outlive any one
  // statement, so it gets a connection of its own with the pool's settings
  // rather than one borrowed from the pool.
  const std::string& conninfo = pool.conninfo();
  auto s = std::make_unique<DeviceLock::Session>();
  const auto canonical = ParseUUID(device_id);
  s->device_id = canonical ? *canonical : std::string(device_id);
  try {
    s->conn = std::make_unique<pqxx::connection>(conninfo);
    pqxx::nontransaction tx(*s->conn);
    const bool granted = tx.exec_params(std::string(kTryLock), s->device_id, db::locks::kDeviceSeed)[0][0].as<bool>();
    if (!granted) return Fail(ErrDeviceBusy());  // the session closes with s
  } catch (...) {
    return Fail(db::CurrentError());
  }
  return DeviceLock(std::move(s));
}

}  // namespace kestrelon::clock
