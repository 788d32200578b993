/*
 * Reads the policy figures from a result row, starting at column first, in the order of
 * kPolicyColumns; Version is not set from the row.
 */
#include "attendance/policy_row.h"

namespace kestrelon::attendance {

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

}  // namespace kestrelon::attendance
