// The roster: draft assignments of employees to shifts, days off and
// absences, their publication (which fixes the values the attendance engine
// reads and queues the days for rebuilding), and each employee's schedule with
// its recurring weekly pattern. Every change runs in one transaction with its
// audit event.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "db/db.h"
#include "models/schedule.h"
#include "models/users.h"
#include "rbac/checker.h"

namespace kestrelon::roster {

using Actor = models::Actor;

// What a save does to an assignment that exists already for the employee and
// date.
enum class Existing {
  kOverwrite,  // replace its draft when a draft field differs
  kKeep,       // leave it as it is (rows generated from a pattern)
};

// An employee's recurring pattern and near assignments.
struct EmployeeSchedule {
  std::vector<models::RosterPattern> Patterns;
  std::vector<models::RosterAssignment> Assignments;
};
// {"patterns", "assignments"}; an empty list is written as null.
Json ToJson(const EmployeeSchedule& s);

class Service {
 public:
  // zone: the site zone, which decides "today" for publication and defaults.
  Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now = SystemNow);

  // Today's date in the site zone.
  Date Today() const;

  // Department scope of the acting user (empty: every department).
  [[nodiscard]] Result<std::vector<std::string>> ScopeFor(const Actor& actor) const;
  [[nodiscard]] Result<bool> IsEmployeeInScope(const Actor& actor, std::string_view employeeID) const;
  // Whether every employee named by the list is in the acting user's scope
  // (false when one is not a known employee).
  [[nodiscard]] Result<bool> AllInScope(const Actor& actor, const std::vector<models::RosterAssignment>& items) const;

  // The assignments dated start..end of employees in the scope (empty: all),
  // by employee code, then date, with their published values.
  [[nodiscard]] Result<std::vector<models::RosterAssignment>> GetRosterGrid(const std::vector<std::string>& scope,
                                                                            Date start, Date end) const;
  // Saves the drafts in one transaction; the first failing item aborts all.
  // Saving never queues a rebuild and never changes published values.
  [[nodiscard]] Status SaveAssignments(const Actor& actor, const std::vector<models::RosterAssignment>& items,
                                       Existing existing = Existing::kOverwrite) const;
  // Publishes the drafts dated start..end of employees in the scope, outside
  // locked and exported pay periods, and queues their days for rebuilding;
  // answers how many were published.
  [[nodiscard]] Result<int64_t> PublishRoster(const Actor& actor, const std::vector<std::string>& scope, Date start,
                                              Date end) const;

  // The employee's pattern rows and assignments from today (the database's
  // date) to 14 days later.
  [[nodiscard]] Result<EmployeeSchedule> GetSchedule(std::string_view employeeID) const;
  // Replaces all pattern rows of the employee; assignments are not touched.
  [[nodiscard]] Status SaveRosterPatterns(const Actor& actor, const std::vector<models::RosterPattern>& patterns,
                                          std::string_view employeeID) const;
  // Generates draft assignments from the stored pattern for from..to (at most
  // 367 dates), leaving every date that has an assignment alone, and saves
  // them keeping rows created meanwhile; answers how many were generated.
  [[nodiscard]] Result<int> ApplyRosterPattern(const Actor& actor, std::string_view employeeID, Date from,
                                               Date to) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  Zone zone_;
  TimeSource now_;
  rbac::Checker checker_;
};

}  // namespace kestrelon::roster
