/*
 * Implements the PostgreSQL pool. Pool hands out Conn objects from a stack of idle connections, or
 * dials new ones up to max_conns, and each Conn gives its connection back through Release when
 * destroyed. open_ counts idle and lent connections together and is reserved before dialing
 * outside mu_, so concurrent Acquire and Warm calls never exceed the limit. A sweeper thread calls
 * Sweep every sweep_interval until Close or destruction sets closed_. Tx wraps a pqxx::work on a
 * lent connection and rolls back unless committed. Library exceptions become Errors through
 * CurrentError.
 */
#include "db/db.h"

#include <libpq-fe.h>

#include "common/text.h"
#include "db/sqlstate.h"

namespace kestrelon::db {

using namespace std::chrono;

namespace {

// pgx-like text: "ERROR: message (SQLSTATE 23505)".
std::string SqlErrorText(const char* what, const std::string& sqlstate) {
  std::string_view s(what);
  // Only the first line of the message is kept.
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  std::string text(s);
  // The two spaces libpq writes after "ERROR:" are narrowed to one.
  if (HasPrefix(text, "ERROR:  ")) text = "ERROR: " + text.substr(8);
  if (!sqlstate.empty()) text += " (SQLSTATE " + sqlstate + ")";
  return text;
}

// False when the server has closed the connection (a terminated backend, a
// restart). Reading what is pending finds the end of the stream; a first read
// may only take the server's farewell message, so it reads twice. The socket
// is non-blocking: this never waits.
bool StillOpen(pqxx::connection& c) {
  try {
    for (int i = 0; i < 2 && c.is_open(); ++i) c.get_notifs();
    return c.is_open();
  } catch (...) {
    return false;
  }
}

}  // namespace

// Rethrows the current exception to classify it. SQL errors keep their SQLSTATE, a broken
// connection gets the connection-failure state, and anything else gets none. The specific handlers
// come first because each later one would also catch them.
Error CurrentError() {
  try {
    throw;
  } catch (const pqxx::sql_error& e) {
    return Error::Database(SqlErrorText(e.what(), e.sqlstate()), e.sqlstate());
  } catch (const pqxx::broken_connection& e) {
    return Error::Database(std::string("connection lost: ") + std::string(TrimSpace(e.what())), std::string(sqlstate::kConnectionFailure));
  } catch (const std::exception& e) {
    return Error::Database(std::string(TrimSpace(e.what())), "");
  } catch (...) {
    return Error::Database("unknown database failure", "");
  }
}

std::string RedactURL(std::string_view url) {
  std::string u(url);
  auto scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  auto at = u.find('@', scheme + 3);
  auto slash = u.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return u;
  auto colon = u.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return u;
  return u.substr(0, colon + 1) + "xxxxx" + u.substr(at);
}

Result<std::string> ParseURL(std::string_view url) {
  std::string u(url);
  // Drop the pool's own query settings; libpq refuses unknown ones.
  if (auto q = u.find('?'); q != std::string::npos && (HasPrefix(u, "postgres://") || HasPrefix(u, "postgresql://"))) {
    std::string kept;
    for (const auto& part : Split(std::string_view(u).substr(q + 1), '&')) {
      // Empty parts from "&&" or a trailing "&" are dropped too. Example:
      // "?pool_max_conns=10&sslmode=require" keeps "?sslmode=require", and a query holding only
      // pool_ settings loses its "?".
      if (part.empty() || HasPrefix(part, "pool_")) continue;
      kept += (kept.empty() ? "" : "&") + part;
    }
    u = u.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(u.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? std::string(TrimSpace(err)) : "invalid connection string";
    if (err) PQfreemem(err);
    // libpq may quote the offending text; never let a password through.
    std::string redacted = RedactURL(u);
    if (redacted != u) {
      // Every occurrence of the full string in the message is swapped for its redacted form.
      for (size_t p; (p = msg.find(u)) != std::string::npos;) msg.replace(p, u.size(), redacted);
    }
    return Fail(Error::Plain(msg));
  }
  // Parsing only validates: the option array is freed at once and the string itself is returned.
  PQconninfoFree(opts);
  return u;
}

// ---- Conn / Tx ----

Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), c_(std::move(o.c_)), created_(o.created_) {}

Conn::~Conn() {
  // A moved-from Conn has null pool_ and c_, so only the live one returns the connection.
  if (pool_ && c_) pool_->Release(std::move(c_), created_);
}

Tx::Tx(Conn conn, Isolation iso) {
  // The connection is stored before work_ is built on it. work_ is declared after conn_, so it is
  // destroyed first and never outlives the connection.
  conn_.emplace(std::move(conn));
  work_ = std::make_unique<pqxx::work>(**conn_);
  if (iso == Isolation::kRepeatableRead) {
    // SET TRANSACTION must be the transaction's first statement, so it runs right after the work
    // begins.
    work_->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  } else if (iso == Isolation::kSerializable) {
    work_->exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
  }
}

Tx::~Tx() { Rollback(); }

Status Tx::ExecMulti(std::string_view sql) {
  try {
    work_->exec(std::string(sql));
    return {};
  } catch (...) {
    // Marks the transaction so that Commit refuses it.
    failed_ = true;
    return Fail(CurrentError());
  }
}

Status Tx::Commit() {
  if (done_ || !work_) return Fail(Error::Plain("transaction already closed"));
  // After any failed statement the server would turn COMMIT into a rollback, so the transaction is
  // rolled back here and reported with the in-failed-transaction state.
  if (failed_) {
    Rollback();
    return Fail(Error::Database("commit unexpectedly resulted in rollback", std::string(sqlstate::kInFailedTransaction)));
  }
  // done_ is set before committing, so Rollback and a second Commit do nothing afterwards,
  // whatever the commit's outcome.
  done_ = true;
  try {
    work_->commit();
    work_.reset();
    return {};
  } catch (...) {
    Error e = CurrentError();
    work_.reset();
    return Fail(e);
  }
}

void Tx::Rollback() {
  if (done_ || !work_) return;
  done_ = true;
  try {
    // Abort failures are swallowed because Rollback runs from the destructor, which must not
    // throw.
    work_->abort();
  } catch (...) {
  }
  work_.reset();
}

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view conninfo, PoolOptions opts, seconds connect_timeout) {
  std::string ci(conninfo);
  // A keyword/value string takes the connect timeout as one more setting; a URL
  // as a query setting.
  std::string timeout = std::to_string(std::max<int64_t>(1, connect_timeout.count()));
  if (HasPrefix(ci, "postgres://") || HasPrefix(ci, "postgresql://")) {
    if (ci.find("connect_timeout=") == std::string::npos)
      ci += (ci.find('?') == std::string::npos ? "?" : "&") + std::string("connect_timeout=") + timeout;
  } else if (ci.find("connect_timeout") == std::string::npos) {
    ci += " connect_timeout=" + timeout;
  }
  // new is used because the constructor is private.
  auto pool = std::shared_ptr<Pool>(new Pool(ci, std::move(opts)));
  // The sweeper runs on the raw pointer. ~Pool and Close both join it through StopSweeper.
  pool->sweeper_ = std::thread(&Pool::SweepLoop, pool.get());
  return pool;
}

void Pool::Warm() {
  std::vector<std::unique_ptr<pqxx::connection>> fresh;
  int want;
  {
    std::lock_guard lock(mu_);
    // Slots are reserved in open_ before dialing without the lock, so concurrent Acquire calls see
    // them as taken. Slots whose dial failed are given back afterwards. Example: min 5, open 2
    // gives three dials; if one fails, open_ ends at 4. Dial errors are not reported.
    want = opts_.min_conns - open_;
    if (want <= 0 || closed_) return;
    open_ += want;
  }
  for (int i = 0; i < want; ++i) {
    auto c = Dial();
    if (c) fresh.push_back(std::move(*c));
  }
  const Instant now = Now();
  std::lock_guard lock(mu_);
  open_ -= want - static_cast<int>(fresh.size());
  // New connections go on the idle stack with created and idle_since both set to now, and waiters
  // are woken.
  for (auto& c : fresh) idle_.push_back({std::move(c), now, now});
  cv_.notify_all();
}

Pool::~Pool() { StopSweeper(); }

void Pool::Sweep() {
  std::vector<Idle> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const Instant now = Now();
    std::vector<Idle> keep;
    // From the bottom of the stack, the longest idle first.
    for (auto& slot : idle_) {
      // The lifetime and server-closed checks apply at any pool size. The idle limit applies only
      // while open_ exceeds min_conns, which is rechecked per slot as open_ drops during the loop.
      const bool spent = now - slot.created > opts_.max_lifetime || !StillOpen(*slot.c);
      const bool idleTooLong = now - slot.idle_since > opts_.max_idle;
      if (spent || (idleTooLong && open_ > opts_.min_conns)) {
        drop.push_back(std::move(slot));
        --open_;
      } else {
        keep.push_back(std::move(slot));
      }
    }
    idle_.swap(keep);
  }
  drop.clear();  // closed outside the lock
  cv_.notify_all();
  // Warm refills the pool to min_conns after the drops.
  Warm();
}

void Pool::SweepLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    // The predicate is true only once closed_ is set, which ends the loop; a timeout runs a sweep
    // instead. The lock is released around Sweep because Sweep takes mu_ itself.
    if (sweepCv_.wait_for(lock, opts_.sweep_interval, [this] { return closed_; })) break;
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

void Pool::StopSweeper() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The thread is moved out under the lock, so a second call (Close, then ~Pool) finds nothing
    // joinable.
    t = std::move(sweeper_);
  }
  sweepCv_.notify_all();
  if (t.joinable()) t.join();
}

Result<std::unique_ptr<pqxx::connection>> Pool::Dial() {
  try {
    auto c = std::make_unique<pqxx::connection>(conninfo_);
    pqxx::nontransaction tx(*c);
    // Each new session uses UTC and ISO output, which ParseTimestamptz and the date readers rely
    // on.
    tx.exec("SET TIME ZONE 'UTC'; SET DateStyle = 'ISO, YMD'; SET IntervalStyle = 'postgres'");
    return c;
  } catch (...) {
    return Fail(CurrentError());
  }
}

Result<Conn> Pool::Acquire() {
  std::unique_lock lock(mu_);
  // One deadline covers every wait of this call, so repeated wakeups cannot stretch it past
  // acquire_timeout.
  const auto deadline = steady_clock::now() + opts_.acquire_timeout;
  for (;;) {
    if (closed_) return Fail(Error::Plain("closed pool"));
    const Instant now = Now();
    // The top of the stack is the most recently returned connection. Stale ones popped on the way
    // are discarded and their slots released from open_.
    while (!idle_.empty()) {
      Idle slot = std::move(idle_.back());
      idle_.pop_back();
      const bool expired = now - slot.created > opts_.max_lifetime || !slot.c->is_open() ||
                           (now - slot.idle_since > opts_.max_idle && open_ > opts_.min_conns);
      if (expired) {
        --open_;
        continue;  // closed by the destructor outside the lock below
      }
      return Conn(shared_from_this(), std::move(slot.c), slot.created);
    }
    // A new connection's slot is reserved before dialing without the lock. On failure the slot is
    // given back and one waiter is woken so it can use it.
    if (open_ < opts_.max_conns) {
      ++open_;
      lock.unlock();
      auto c = Dial();
      lock.lock();
      if (!c) {
        --open_;
        cv_.notify_one();
        return Fail(c.error());
      }
      return Conn(shared_from_this(), std::move(*c), Now());
    }
    // Woken by Release, Warm, Sweep or Close. Each wake rechecks closed_, the stack and the limit
    // from the top.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Fail(Error::Plain("timed out acquiring a database connection"));
    }
  }
}

void Pool::Release(std::unique_ptr<pqxx::connection> c, Instant created) {
  std::unique_lock lock(mu_);
  const Instant now = Now();
  // A connection that comes back to a closed pool, is broken, or is past its lifetime is discarded
  // and its slot freed. Otherwise it goes on top of the stack with idle_since set to now.
  if (closed_ || !c->is_open() || now - created > opts_.max_lifetime) {
    --open_;
    lock.unlock();
    cv_.notify_one();
    // The connection is closed only after the lock is released.
    c.reset();
    return;
  }
  idle_.push_back({std::move(c), created, now});
  lock.unlock();
  cv_.notify_one();
}

Result<Tx> Pool::Begin(Isolation iso) {
  auto c = Acquire();
  if (!c) return Fail(c.error());
  try {
    // Building the Tx may throw while setting isolation. The connection then still returns to the
    // pool as the partly built Tx unwinds.
    return Tx(std::move(*c), iso);
  } catch (...) {
    return Fail(CurrentError());
  }
}

Status Pool::Ping() {
  // Ping borrows a connection through Exec, so on an empty pool it dials one.
  auto r = Exec("SELECT 1");
  if (!r) return Fail(r.error());
  return {};
}

void Pool::Close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    // Only idle connections leave open_ here. Lent ones stay counted until Release discards them
    // because closed_ is set.
    open_ -= static_cast<int>(drop.size());
  }
  cv_.notify_all();
  // StopSweeper then joins the sweeper thread.
  StopSweeper();
}

int Pool::open_count() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- values ----

std::string TimeParam(Instant t) { return FormatRFC3339(t); }
std::optional<std::string> TimeParam(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return TimeParam(*t);
}
std::string DateParam(Date d) { return FormatDate(d); }
std::optional<std::string> DateParam(const std::optional<Date>& d) {
  if (!d) return std::nullopt;
  return DateParam(*d);
}

std::optional<Instant> ParseTimestamptz(std::string_view s) {
  // "2026-12-16 07:07:58.123456+00", offsets "+05:30" or "-05:00:00" possible.
  if (s.size() < 19) return std::nullopt;
  auto d = ParseDate(s.substr(0, 10));
  if (!d || s[10] != ' ') return std::nullopt;
  std::string iso(s);
  iso[10] = 'T';
  // p skips the seconds and any fractional digits, so rest holds only the offset.
  size_t p = 19;
  if (p < iso.size() && iso[p] == '.') {
    ++p;
    while (p < iso.size() && std::isdigit(static_cast<unsigned char>(iso[p]))) ++p;
  }
  std::string rest = iso.substr(p);
  // Text without an offset is read as UTC.
  if (rest.empty()) return ParseRFC3339(iso + "Z");
  // "+00" becomes "+00:00", "+05:30" passes unchanged, and "-05:00:00" is cut to "-05:00".
  if (rest.size() == 3) rest += ":00";
  if (rest.size() == 9) rest = rest.substr(0, 6);  // seconds in an offset do not occur for UTC sessions
  return ParseRFC3339(iso.substr(0, p) + rest);
}

Instant GetTime(const pqxx::field& f) {
  auto t = ParseTimestamptz(f.c_str());
  // Text that does not parse yields ZeroInstant rather than an error.
  return t ? *t : ZeroInstant();
}
std::optional<Instant> GetOptTime(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return ParseTimestamptz(f.c_str());
}
Date GetDate(const pqxx::field& f) {
  // Only the first ten characters, YYYY-MM-DD, are read; a failed parse gives a default Date.
  auto d = ParseDate(std::string_view(f.c_str()).substr(0, 10));
  return d ? *d : Date();
}
std::optional<Date> GetOptDate(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return ParseDate(std::string_view(f.c_str()).substr(0, 10));
}
std::optional<std::string> GetOptStr(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}
std::optional<int64_t> GetOptInt(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<int64_t>();
}

// ---- advisory locks ----

Result<bool> TryAdvisoryLock(Conn& c, int64_t key) {
  // The result is one row with one boolean column, true when the lock was taken.
  auto r = c.Exec("SELECT pg_try_advisory_lock($1)", key);
  if (!r) return Fail(r.error());
  return (*r)[0][0].as<bool>();
}

Status AdvisoryUnlock(Conn& c, int64_t key) {
  // The boolean the server returns is not read; only a failed statement is an error.
  auto r = c.Exec("SELECT pg_advisory_unlock($1)", key);
  if (!r) return Fail(r.error());
  return {};
}

Status AdvisoryXactLock(Tx& tx, int64_t key) {
  // Blocks until the lock is free; the server releases it when the transaction ends.
  auto r = tx.Exec("SELECT pg_advisory_xact_lock($1)", key);
  if (!r) return Fail(r.error());
  return {};
}

Result<bool> TryAdvisoryXactLock(Tx& tx, int64_t key) {
  auto r = tx.Exec("SELECT pg_try_advisory_xact_lock($1)", key);
  if (!r) return Fail(r.error());
  return (*r)[0][0].as<bool>();
}

}  // namespace kestrelon::db
