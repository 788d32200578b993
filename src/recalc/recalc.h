// The recalculation queue (attendance_recalc_requests): the one request step
// shared by every writer that changes an input of an employee-day, and the
// worker's side of the queue protocol (pending rows, completion).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::recalc {

// Inserts (employee, date) with dirty_seq 1, or raises an existing row's
// dirty_seq by one and sets its requested_at to now.
Status Request(db::Tx& tx, std::string_view employee_id, Date work_date);

// The same request step for every row of a query, as the text of one
// statement to run with the query's own parameters. `select` yields exactly
// the columns employee_id and work_date, each pair at most once.
std::string RequestEachSQL(std::string_view select);

// A pending request as the worker reads it.
struct Item {
  std::string employee_id;
  Date work_date{};
  int64_t dirty_seq = 0;
  int attempts = 0;  // failed rebuilds since the last completed one
};
// The pending rows (dirty_seq > processed_seq) that are not held back after a
// failure (retry_at unset or reached), oldest requested_at first, at most $1;
// reading is not claiming. Rows are read with ScanItem.
inline constexpr std::string_view kSelectPending = R"sql(
SELECT employee_id::text, work_date, dirty_seq, attempts
FROM attendance_recalc_requests
WHERE dirty_seq > processed_seq AND (retry_at IS NULL OR retry_at <= now())
ORDER BY requested_at, employee_id, work_date
LIMIT $1)sql";
Item ScanItem(const pqxx::row& row);

// Marks the request processed up to dirty_seq, only where its processed_seq
// is still below that number (a slower rebuild never lowers it), and clears
// its failure count and hold.
Status Complete(db::Tx& tx, std::string_view employee_id, Date work_date, int64_t dirty_seq);

// Holding back a request whose rebuild failed: the first failure waits
// kRetryFirst, each further one twice as long, never more than kRetryMax.
inline constexpr std::chrono::seconds kRetryFirst{5};
inline constexpr std::chrono::minutes kRetryMax{15};
struct Retry {
  int attempts = 0;  // failures so far, this one included
  Instant retry_at{};
};
// Counts a failed rebuild of the request at dirty_seq and holds the request
// back, keeping the error text. Returns nullopt when the request was
// completed meanwhile (nothing to hold back). A new Request lifts the hold.
Result<std::optional<Retry>> Postpone(db::Pool& pool, std::string_view employee_id, Date work_date,
                                      int64_t dirty_seq, std::string_view error);

}  // namespace kestrelon::recalc
