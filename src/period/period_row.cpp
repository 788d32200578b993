#include "period/period_row.h"

#include "db/scan.h"

namespace kestrelon::period {

namespace {

// Periods never overlap, so at most one row covers a date. FOR SHARE comes
// before the status test: a period whose lock is not committed yet still
// reads "approved", and the rebuild must wait for that lock rather than write
// an unlocked day into the period behind its back.
constexpr std::string_view kCoveringPeriod = R"sql(
SELECT id::text, status FROM periods
WHERE start_date <= $1 AND end_date >= $1
ORDER BY start_date LIMIT 1
FOR SHARE)sql";

constexpr std::string_view kLockPeriodRow =
    "SELECT name, status, start_date, end_date FROM periods WHERE id = $1::uuid FOR UPDATE";

struct Covering {
  std::string id;
  std::string status;
};

}  // namespace

models::Period ScanPeriod(const pqxx::row& row) {
  models::Period p;
  p.ID = row[0].c_str();
  p.Name = row[1].c_str();
  p.StartDate = db::GetDate(row[2]);
  p.EndDate = db::GetDate(row[3]);
  p.Status = row[4].c_str();
  p.ApprovedBy = db::GetOptStr(row[5]);
  p.ApprovedAt = db::GetOptTime(row[6]);
  p.LockedBy = db::GetOptStr(row[7]);
  p.LockedAt = db::GetOptTime(row[8]);
  p.CreatedAt = db::GetTime(row[9]);
  p.UpdatedAt = db::GetTime(row[10]);
  p.ApprovedByUsername = row[11].c_str();
  p.LockedByUsername = row[12].c_str();
  return p;
}

Result<LockedPeriod> LockPeriodRow(db::Tx& tx, const std::string& id) {
  return db::ScanOne(
      tx, kLockPeriodRow,
      [](const pqxx::row& r) {
        return LockedPeriod{r[0].c_str(), r[1].c_str(), db::GetDate(r[2]), db::GetDate(r[3])};
      },
      id);
}

Result<std::optional<std::string>> LockingPeriodOf(db::Tx& tx, Date date) {
  auto covering = db::ScanFirst(
      tx, db::Prepared{"period_covering_locked", kCoveringPeriod},
      [](const pqxx::row& r) {
        return Covering{r[0].c_str(), r[1].c_str()};
      },
      db::DateParam(date));
  if (!covering) return Fail(covering.error());
  if (!*covering || ((*covering)->status != "locked" && (*covering)->status != "exported")) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>((*covering)->id);
}

}  // namespace kestrelon::period
