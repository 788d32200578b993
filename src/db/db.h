// The database pool, connections handed out under RAII, transactions that roll
// back unless committed, and conversion of library failures into Errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::db {

struct PoolOptions {
  int max_conns = 25;
  int min_conns = 5;
  // A connection older than max_lifetime is closed (and replaced while the
  // pool is below min_conns); one idle for longer than max_idle is closed
  // while the pool holds more than min_conns.
  std::chrono::minutes max_lifetime{30};
  std::chrono::minutes max_idle{15};
  // How long Acquire waits for a free connection.
  std::chrono::seconds acquire_timeout{30};
  // How often every idle connection is checked against those limits (and for
  // a server that has closed it), and the minimum restored.
  std::chrono::milliseconds sweep_interval{std::chrono::minutes(1)};
  // The clock of the lifetime and idle limits; the system clock when empty.
  std::function<Instant()> now;
};

// The Error for the exception being handled (call inside a catch block).
Error CurrentError();

// Strips the pool_* settings (handled by the pool, unknown to libpq) from a
// PostgreSQL URL or keyword string and checks the rest with libpq's parser.
// On failure the error text never contains the password.
Result<std::string> ParseURL(std::string_view url);
// A URL with its password replaced by "xxxxx", for log lines.
std::string RedactURL(std::string_view url);

class Pool;

// A statement prepared on a connection at its first use there and executed by
// name from then on, so that the server parses and plans it once per
// connection instead of once per call. For the statements of hot paths; the
// name must be unique in the program and stand for one text only. Only plain
// SELECT, INSERT, UPDATE, DELETE and VALUES statements can be prepared.
struct Prepared {
  std::string_view name;
  std::string_view sql;
};

// A connection lent by the pool; returned to it when destroyed.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  pqxx::connection& operator*() { return *c_; }
  pqxx::connection* operator->() { return c_.get(); }

  // Runs one statement outside a transaction (autocommit).
  template <class... Args>
  Result<pqxx::result> Exec(std::string_view sql, Args&&... args) {
    try {
      pqxx::nontransaction tx(*c_);
      return tx.exec_params(std::string(sql), std::forward<Args>(args)...);
    } catch (...) {
      return Fail(CurrentError());
    }
  }
  template <class... Args>
  Result<pqxx::result> Exec(const Prepared& p, Args&&... args) {
    try {
      c_->prepare(std::string(p.name), std::string(p.sql));
      pqxx::nontransaction tx(*c_);
      return tx.exec_prepared(std::string(p.name), std::forward<Args>(args)...);
    } catch (...) {
      return Fail(CurrentError());
    }
  }

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<pqxx::connection> c, Instant created)
      : pool_(std::move(pool)), c_(std::move(c)), created_(created) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<pqxx::connection> c_;
  Instant created_;
};

enum class Isolation { kReadCommitted, kRepeatableRead, kSerializable };

// A transaction on a lent connection; rolls back when destroyed uncommitted.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  ~Tx();

  template <class... Args>
  Result<pqxx::result> Exec(std::string_view sql, Args&&... args) {
    try {
      return work_->exec_params(std::string(sql), std::forward<Args>(args)...);
    } catch (...) {
      failed_ = true;
      return Fail(CurrentError());
    }
  }
  template <class... Args>
  Result<pqxx::result> Exec(const Prepared& p, Args&&... args) {
    try {
      // Registering an identical definition again is a no-op; the server
      // prepares it on its first execution on this connection.
      work_->conn().prepare(std::string(p.name), std::string(p.sql));
      return work_->exec_prepared(std::string(p.name), std::forward<Args>(args)...);
    } catch (...) {
      failed_ = true;
      return Fail(CurrentError());
    }
  }
  // Exactly one row expected; none is a NoRows error.
  template <class Sql, class... Args>
  Result<pqxx::row> ExecRow(const Sql& sql, Args&&... args) {
    auto r = Exec(sql, std::forward<Args>(args)...);
    if (!r) return Fail(r.error());
    if (r->empty()) return Fail(Error::NoRows());
    return (*r)[0];
  }
  // Several statements in one text (simple protocol, no parameters).
  Status ExecMulti(std::string_view sql);
  // Fails (and rolls back) when a statement of the transaction failed: the
  // server would answer COMMIT with a rollback.
  Status Commit();
  void Rollback();
  pqxx::work& work() { return *work_; }

 private:
  friend class Pool;
  Tx(Conn conn, Isolation iso);
  std::optional<Conn> conn_;
  std::unique_ptr<pqxx::work> work_;
  bool done_ = false;
  bool failed_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Creates the pool; connections are opened on demand (Warm opens the
  // minimum). Every connection runs with TimeZone UTC and ISO dates.
  static Result<std::shared_ptr<Pool>> Open(std::string_view conninfo, PoolOptions opts,
                                            std::chrono::seconds connect_timeout);
  ~Pool();

  Result<Conn> Acquire();
  Result<Tx> Begin(Isolation iso = Isolation::kReadCommitted);
  Status Ping();
  // Opens connections up to the minimum.
  void Warm();
  // One check of every idle connection: closes those past their lifetime or
  // dropped by the server, and those idle too long while the pool holds more
  // than the minimum; then restores the minimum. A background thread runs it
  // every sweep_interval.
  void Sweep();
  // Closes idle connections and refuses further use; lent ones close on return.
  void Close();

  template <class Sql, class... Args>
  Result<pqxx::result> Exec(const Sql& sql, Args&&... args) {
    auto c = Acquire();
    if (!c) return Fail(c.error());
    return c->Exec(sql, std::forward<Args>(args)...);
  }

  int open_count() const;
  const PoolOptions& options() const { return opts_; }
  // The connection settings, for a dedicated session outside the pool (a
  // session-level lock that must outlive any one statement).
  const std::string& conninfo() const { return conninfo_; }

 private:
  friend class Conn;
  struct Idle {
    std::unique_ptr<pqxx::connection> c;
    Instant created;
    Instant idle_since;
  };
  Pool(std::string conninfo, PoolOptions opts) : conninfo_(std::move(conninfo)), opts_(std::move(opts)) {}
  Result<std::unique_ptr<pqxx::connection>> Dial();
  void Release(std::unique_ptr<pqxx::connection> c, Instant created);
  Instant Now() const { return opts_.now ? opts_.now() : SystemNow(); }
  void SweepLoop();
  void StopSweeper();

  std::string conninfo_;
  PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;  // a stack: the most recently returned on top
  int open_ = 0;
  bool closed_ = false;
  std::condition_variable sweepCv_;
  std::thread sweeper_;
};

// Text parameters for timestamps and dates.
std::string TimeParam(Instant t);
std::optional<std::string> TimeParam(const std::optional<Instant>& t);
std::string DateParam(Date d);
std::optional<std::string> DateParam(const std::optional<Date>& d);

// Field readers (the session runs in UTC with ISO output).
Instant GetTime(const pqxx::field& f);
std::optional<Instant> GetOptTime(const pqxx::field& f);
Date GetDate(const pqxx::field& f);
std::optional<Date> GetOptDate(const pqxx::field& f);
std::optional<std::string> GetOptStr(const pqxx::field& f);
std::optional<int64_t> GetOptInt(const pqxx::field& f);
std::optional<Instant> ParseTimestamptz(std::string_view text);

// Session-level advisory lock on a connection (released by Unlock or when the
// connection closes) and transaction-level locks.
Result<bool> TryAdvisoryLock(Conn& c, int64_t key);
Status AdvisoryUnlock(Conn& c, int64_t key);
Status AdvisoryXactLock(Tx& tx, int64_t key);
Result<bool> TryAdvisoryXactLock(Tx& tx, int64_t key);

}  // namespace kestrelon::db
