/*
 * Writes to the recalculation queue. Request and RequestEachSQL share one insert-or-bump
 * statement, so a writer marks an employee-day dirty by raising its dirty_seq. The worker reads
 * pending rows with ScanItem. Complete then records the dirty_seq it rebuilt, or Postpone counts a
 * failure and sets a retry time.
 */
#include "recalc/recalc.h"

namespace kestrelon::recalc {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at)\n";
// A repeated request raises the counter instead of resetting it, so a worker that rebuilt an older
// seq still sees the row as pending. Clearing retry_at lifts any failure hold.
constexpr std::string_view kOnConflict = R"sql(
ON CONFLICT (employee_id, work_date)
DO UPDATE SET dirty_seq = attendance_recalc_requests.dirty_seq + 1, requested_at = now(), retry_at = NULL)sql";

const std::string kRequest = std::string(kInsert) + "VALUES ($1, $2, 1, now())" + std::string(kOnConflict);

constexpr db::Prepared kComplete{"recalc_complete", R"sql(
UPDATE attendance_recalc_requests
SET processed_seq = $3, processed_at = now(), attempts = 0, retry_at = NULL, last_error = NULL
WHERE employee_id = $1 AND work_date = $2 AND processed_seq < $3)sql"};

// The wait doubles per earlier failure; the exponent is capped well past the
// point where the maximum applies, so the interval arithmetic never overflows.
constexpr std::string_view kPostpone = R"sql(
UPDATE attendance_recalc_requests
SET attempts = attempts + 1,
    retry_at = now() + least(make_interval(secs => $4::float8 * power(2::float8, least(attempts, 30)::float8)),
                           make_interval(secs => $5::float8)),
    last_error = $6
WHERE employee_id = $1 AND work_date = $2 AND processed_seq < $3
RETURNING attempts, retry_at)sql";

}  // namespace

Status Request(db::Tx& tx, std::string_view employee_id, Date work_date) {
  auto r = tx.Exec(kRequest, std::string(employee_id), db::DateParam(work_date));
  if (!r) return Fail(r.error());
  return {};
}

// The select becomes a subquery aliased s, so it must name its columns employee_id and work_date.
// A pair repeated within one statement would make ON CONFLICT update the same row twice, which
// PostgreSQL rejects.
std::string RequestEachSQL(std::string_view select) {
  return std::string(kInsert) + "SELECT s.employee_id, s.work_date, 1, now() FROM (" + std::string(select) +
         "\n) AS s" + std::string(kOnConflict);
}

Item ScanItem(const pqxx::row& row) {
  return {row[0].c_str(), db::GetDate(row[1]), row[2].as<int64_t>(), row[3].as<int>()};
}

Status Complete(db::Tx& tx, std::string_view employee_id, Date work_date, int64_t dirty_seq) {
  auto r = tx.Exec(kComplete, std::string(employee_id), db::DateParam(work_date), dirty_seq);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::optional<Retry>> Postpone(db::Pool& pool, std::string_view employee_id, Date work_date,
                                      int64_t dirty_seq, std::string_view error) {
  // The intervals go to SQL as seconds, 5.0 and 900.0. With attempts at 2 before this failure, the
  // wait is least(5 * 4, 900) = 20 seconds, because SET reads the old attempts.
  const double first = std::chrono::duration<double>(kRetryFirst).count();
  const double max = std::chrono::duration<double>(kRetryMax).count();
  auto r = pool.Exec(kPostpone, std::string(employee_id), db::DateParam(work_date), dirty_seq, first, max,
                     std::string(error));
  if (!r) return Fail(r.error());
  // No row means processed_seq already reached dirty_seq; the request was completed meanwhile.
  if (r->empty()) return std::optional<Retry>{};
  return std::optional<Retry>{Retry{(*r)[0][0].as<int>(), db::GetTime((*r)[0][1])}};
}

}  // namespace kestrelon::recalc
