#include "attendance/policy_row.h"

#include "db/scan.h"

namespace kestrelon::attendance {

namespace {

const std::string kSelectPolicy = "SELECT " + std::string(kPolicyColumns) + R"sql(
FROM attendance_policies WHERE valid_from <= $1
ORDER BY valid_from DESC, version DESC LIMIT 1)sql";

}  // namespace

AttendancePolicy ScanPolicy(const pqxx::row& row, int first) {
  AttendancePolicy p;
  p.GraceInMins = row[first + 0].as<int>();
  p.GraceOutMins = row[first + 1].as<int>();
  p.RoundingRule = row[first + 2].c_str();
  p.EarlyInAllowanceMins = row[first + 3].as<int>();
  p.LateOutAllowanceMins = row[first + 4].as<int>();
  p.DuplicateWindowSeconds = row[first + 5].as<int>();
  p.AbsenceCutoffHours = row[first + 6].as<int>();
  return p;
}

Result<AttendancePolicy> LoadPolicy(db::Tx& tx, Date date) {
  auto policy = db::ScanFirst(
      tx, db::Prepared{"attendance_policy_on", kSelectPolicy}, [](const pqxx::row& r) { return ScanPolicy(r); }, db::DateParam(date));
  if (!policy) return Fail(policy.error());
  return policy->value_or(defaultPolicy());
}

}  // namespace kestrelon::attendance
