// The per-device advisory lock that keeps two pollers (the poller program and
// the API's collect-on-demand and time synchronisation) off one clock, taken
// on a few lasting database sessions of the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/db.h"

namespace kestrelon::clock {

// "device is busy; retry after the current collection finishes".
const Error& ErrDeviceBusy();

class LockSessions;

// A held device lock. The lock lives in a database session that stays open
// for the whole poll, so it is held until Release and released by the server
// if the process dies.
class DeviceLock {
 public:
  DeviceLock(DeviceLock&&) noexcept;
  DeviceLock& operator=(DeviceLock&&) noexcept;
  ~DeviceLock();

  // Unlocks (bounded by a 5-second limit of its own) and lets another taker
  // in; harmless when called again or after the session was lost.
  void Release();

 private:
  friend class LockSessions;
  struct Held;
  explicit DeviceLock(std::unique_ptr<Held> h);
  std::unique_ptr<Held> held_;
};

// The sessions on which one process takes its device locks: a few dedicated
// connections with the pool's settings, opened on first use and kept. A
// device's lock goes to the session its key hashes to; each session runs one
// statement at a time, and is locked only while a lock or unlock statement
// runs. Advisory locks are re-entrant within a session, so the set also keeps
// the keys it holds and answers a second taker of one of them ErrDeviceBusy,
// as another process would be answered.
//
// A session found broken (a database restart, a killed backend) has lost its
// locks with it: it takes no further lock, is closed once its last holder
// lets go, and the next taker gets a new one. A lock statement that fails on
// a session that had been open before is tried once more on a new session.
class LockSessions : public std::enable_shared_from_this<LockSessions> {
 public:
  static constexpr int kDefaultSessions = 4;

  // sessions 0: no lasting session, every lock opens a session of its own and
  // closes it on release (the former way, kept as a baseline for measuring).
  static std::shared_ptr<LockSessions> Make(std::string conninfo, int sessions = kDefaultSessions);
  // The set of a pool, made on first use and kept while the pool lives: every
  // taker in the process that locks devices through one pool shares it.
  static std::shared_ptr<LockSessions> Of(db::Pool& pool);

  ~LockSessions();

  // Takes the session-level lock pg_try_advisory_lock(hashtextextended(ID, 31809)),
  // the ID in canonical form, without waiting: ErrDeviceBusy when another
  // session or another taker of this set holds it; a database failure (no
  // connection) is returned as it is.
  [[nodiscard]] Result<DeviceLock> Lock(std::string_view device_id);

  // Sessions currently open (for tests and measurements).
  int open_sessions() const { return open_.load(); }

  struct Session;  // one database session and its holders (device_lock.cpp)

 private:
  friend class DeviceLock;
  LockSessions(std::string conninfo, int sessions);

  // The session that takes key's lock next (a new one for the per-lock way).
  std::shared_ptr<Session> Pick(size_t hash);
  // Takes key's server lock on a session: the session on success.
  Result<std::shared_ptr<Session>> TakeOnSession(const std::string& key);
  void Connect(Session& s);
  // Closes s once it is broken, or holds no lock and will take no more
  // (s.mu held).
  void CloseIfDone(Session& s);
  // Closes s to new locks and takes it out of its slot (s.mu held).
  void Retire(Session& s);
  // Lets key go on s, then lets other takers of this set in.
  void Unlock(Session& s, const std::string& key);

  const std::string conninfo_;
  const int sessions_;
  std::mutex mu_;                                // slots_ and keys_
  std::vector<std::shared_ptr<Session>> slots_;  // empty: the per-lock way
  std::set<std::string> keys_;                   // held by this set's takers
  std::atomic<int> open_{0};
};

// LockSessions::Of(pool).Lock(device_id): the device lock as every program
// takes it.
[[nodiscard]] Result<DeviceLock> LockDevice(db::Pool& pool, std::string_view device_id);

}  // namespace kestrelon::clock
