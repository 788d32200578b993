// A deadline for a run of database work: every statement is bounded by the
// time left, so one blocked on a lock cannot outlast the deadline (the server
// cancels it), and a call made after the deadline fails at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "db/sqlstate.h"

namespace kestrelon::db {

using Deadline = std::chrono::steady_clock::time_point;

// "context deadline exceeded".
inline const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

// The error of a statement run under a deadline: a cancellation at the
// deadline is ErrDeadlineExceeded.
inline Error DeadlineError(Error err, Deadline deadline) {
  if (err.sqlstate() == sqlstate::kQueryCanceled && std::chrono::steady_clock::now() >= deadline) {
    return ErrDeadlineExceeded();
  }
  return err;
}

// Bounds the rest of the transaction's statements by the time left before
// the deadline (SET LOCAL statement_timeout); ErrDeadlineExceeded when none
// is left.
inline Status BoundByDeadline(Tx& tx, Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail(ErrDeadlineExceeded());
  if (auto r = tx.Exec("SELECT set_config('statement_timeout', $1, true)", std::to_string(left.count())); !r) {
    return Fail(r.error());
  }
  return {};
}

// Runs one statement in a transaction of its own, bounded by the deadline.
template <class... Args>
Result<pqxx::result> ExecBy(Pool& pool, Deadline deadline, std::string_view sql, Args&&... args) {
  if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrDeadlineExceeded());
  auto tx = pool.Begin();
  if (!tx) return Fail(tx.error());
  if (auto ok = BoundByDeadline(*tx, deadline); !ok) return Fail(ok.error());
  auto r = tx->Exec(sql, std::forward<Args>(args)...);
  if (!r) return Fail(DeadlineError(r.error(), deadline));
  if (auto ok = tx->Commit(); !ok) return Fail(DeadlineError(ok.error(), deadline));
  return r;
}

}  // namespace kestrelon::db
