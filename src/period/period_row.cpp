#include "period/period_row.h"

#include "db/scan.h"

namespace kestrelon::period {

namespace {

constexpr std::string_view kLockingPeriod = R"sql(
SELECT id::text FROM periods
WHERE status IN ('locked', 'exported') AND start_date <= $1 AND end_date >= $1
ORDER BY start_date LIMIT 1)sql";

}  // namespace

Result<std::optional<std::string>> LockingPeriodOf(db::Tx& tx, Date date) {
  return db::ScanFirst(
      tx, kLockingPeriod, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, db::DateParam(date));
}

}  // namespace kestrelon::period
