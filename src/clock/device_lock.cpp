#include "clock/device_lock.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/uuid.h"
#include "db/locks.h"

namespace kestrelon::clock {

namespace {

constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(hashtextextended($1, $2))";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(hashtextextended($1, $2))";
// Every statement of a lock session, the unlock in particular, has this limit
// of its own, whatever state the poll that holds the lock ended in.
constexpr std::string_view kStatementLimit = "SET statement_timeout = 5000";

// The sets of the pools of the process. Never destroyed: a poll may still be
// releasing its lock on another thread while the process exits.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::weak_ptr<db::Pool>, std::shared_ptr<LockSessions>>> sets;
};
Registry& Sets() {
  static auto* r = new Registry;
  return *r;
}

bool SameOwner(const std::weak_ptr<db::Pool>& a, const std::weak_ptr<db::Pool>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

struct LockSessions::Session {
  std::mutex mu;  // one statement at a time; guards the members below
  std::unique_ptr<pqxx::connection> conn;
  int held = 0;          // locks taken on it and not yet released
  bool retired = false;  // takes no new lock; closed once held is 0
  bool lasting = true;   // false: a session of one lock (the per-lock way)
  int slot = -1;
};

struct DeviceLock::Held {
  std::shared_ptr<LockSessions> set;
  std::shared_ptr<LockSessions::Session> session;
  std::string key;
};

const Error& ErrDeviceBusy() {
  static const Error e = Error::Sentinel("device is busy; retry after the current collection finishes");
  return e;
}

// ---- DeviceLock ----

DeviceLock::DeviceLock(std::unique_ptr<Held> h) : held_(std::move(h)) {}
DeviceLock::DeviceLock(DeviceLock&&) noexcept = default;
DeviceLock& DeviceLock::operator=(DeviceLock&& o) noexcept {
  if (this != &o) {
    Release();
    held_ = std::move(o.held_);
  }
  return *this;
}
DeviceLock::~DeviceLock() { Release(); }

void DeviceLock::Release() {
  if (!held_) return;
  std::unique_ptr<Held> h = std::move(held_);
  h->set->Unlock(*h->session, h->key);
}

// ---- LockSessions ----

LockSessions::LockSessions(std::string conninfo, int sessions)
    : conninfo_(std::move(conninfo)), sessions_(std::max(sessions, 0)), slots_(static_cast<size_t>(sessions_)) {}

LockSessions::~LockSessions() = default;

std::shared_ptr<LockSessions> LockSessions::Make(std::string conninfo, int sessions) {
  return std::shared_ptr<LockSessions>(new LockSessions(std::move(conninfo), sessions));
}

std::shared_ptr<LockSessions> LockSessions::Of(db::Pool& pool) {
  const std::weak_ptr<db::Pool> owner = pool.weak_from_this();
  if (owner.expired()) return Make(pool.conninfo());
  Registry& r = Sets();
  std::vector<std::shared_ptr<LockSessions>> gone;  // closed outside the registry's lock
  std::lock_guard lock(r.mu);
  for (auto it = r.sets.begin(); it != r.sets.end();) {
    if (it->first.expired()) {
      gone.push_back(std::move(it->second));
      it = r.sets.erase(it);
    } else if (SameOwner(it->first, owner)) {
      return it->second;
    } else {
      ++it;
    }
  }
  r.sets.emplace_back(owner, Make(pool.conninfo()));
  return r.sets.back().second;
}

Result<DeviceLock> LockSessions::Lock(std::string_view device_id) {
  const auto canonical = ParseUUID(device_id);
  std::string key = canonical ? *canonical : std::string(device_id);
  {
    std::lock_guard lock(mu_);
    if (!keys_.insert(key).second) return Fail(ErrDeviceBusy());
  }
  auto s = TakeOnSession(key);
  if (!s) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
    return Fail(s.error());
  }
  return DeviceLock(std::make_unique<DeviceLock::Held>(DeviceLock::Held{shared_from_this(), *s, std::move(key)}));
}

std::shared_ptr<LockSessions::Session> LockSessions::Pick(size_t hash) {
  if (sessions_ == 0) {
    auto s = std::make_shared<Session>();
    s->lasting = false;
    return s;
  }
  const size_t i = hash % static_cast<size_t>(sessions_);
  std::lock_guard lock(mu_);
  if (!slots_[i]) {
    slots_[i] = std::make_shared<Session>();
    slots_[i]->slot = static_cast<int>(i);
  }
  return slots_[i];
}

void LockSessions::Connect(Session& s) {
  s.conn = std::make_unique<pqxx::connection>(conninfo_);
  ++open_;
  pqxx::nontransaction tx(*s.conn);
  tx.exec(std::string(kStatementLimit));
}

void LockSessions::CloseIfDone(Session& s) {
  if (!s.conn) return;
  // A broken connection holds nothing any more; a live one holds its
  // holders' locks until they let go.
  const bool done = !s.conn->is_open() || (s.held == 0 && (s.retired || !s.lasting));
  if (!done) return;
  s.conn.reset();
  --open_;
}

void LockSessions::Retire(Session& s) {
  s.retired = true;
  if (s.slot >= 0) {
    std::lock_guard lock(mu_);
    auto& slot = slots_[static_cast<size_t>(s.slot)];
    if (slot.get() == &s) slot.reset();
  }
  CloseIfDone(s);
}

Result<std::shared_ptr<LockSessions::Session>> LockSessions::TakeOnSession(const std::string& key) {
  const size_t hash = std::hash<std::string>{}(key);
  bool retried = false;
  for (;;) {
    std::shared_ptr<Session> s = Pick(hash);
    std::lock_guard lock(s->mu);
    if (s->retired) continue;  // retired by another taker since it was picked
    const bool reused = s->conn != nullptr;
    try {
      if (!s->conn) Connect(*s);
      pqxx::nontransaction tx(*s->conn);
      const bool granted = tx.exec_params(std::string(kTryLock), key, db::locks::kDeviceSeed)[0][0].as<bool>();
      if (!granted) {
        CloseIfDone(*s);
        return Fail(ErrDeviceBusy());
      }
      ++s->held;
      return s;
    } catch (...) {
      const Error e = db::CurrentError();
      // A session in an unknown state is never used again; if it had been
      // open before, its failure may be only that it was lost while idle,
      // which a new session answers.
      Retire(*s);
      if (reused && !retried) {
        retried = true;
        continue;
      }
      return Fail(e);
    }
  }
}

void LockSessions::Unlock(Session& s, const std::string& key) {
  try {
    std::lock_guard lock(s.mu);
    // A retired session either lost its locks with its connection or gives
    // them all back when it closes; a statement on it would wait for nothing.
    if (!s.retired && s.conn) {
      try {
        pqxx::nontransaction tx(*s.conn);
        tx.exec_params(std::string(kUnlock), key, db::locks::kDeviceSeed);
      } catch (...) {
        // Broken, or alive but past its limit: either way the lock goes with
        // the session, which is closed once its other holders let go.
        Retire(s);
      }
    }
    --s.held;
    CloseIfDone(s);
  } catch (...) {
  }
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

Result<DeviceLock> LockDevice(db::Pool& pool, std::string_view device_id) {
  return LockSessions::Of(pool)->Lock(device_id);
}

}  // namespace kestrelon::clock
