// Departments and positions: the organisation tree of the site and its job
// titles. Nothing is deleted; a department or position is deactivated. Every
// change runs in one transaction with its audit event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/db.h"
#include "models/org.h"
#include "models/users.h"
#include "rbac/checker.h"

namespace kestrelon::org {

// The user acting (audit trail) or asking (department scope).
using Actor = models::Actor;

// The body of department create and update.
struct DepartmentInput {
  std::string Code;
  std::string Name;
  std::optional<std::string> ParentID;  // canonical UUID
};

// The body of position create and update.
struct PositionInput {
  std::string Code;
  std::string Name;
  std::optional<std::string> DepartmentID;  // canonical UUID
};

// Creation stores code and name exactly as given and leaves every check to
// the database; update trims both, upper-cases the code and refuses an empty
// one with the plain error "code and name are required". Every database
// failure, an unknown parent or an id that matches no row included, is a
// wrapped error (an internal failure, not a validation message).
class Service {
 public:
  explicit Service(std::shared_ptr<db::Pool> pool);

  // The department scope of the user (rbac::Checker::ScopeFor): empty for
  // administrators, the nil UUID alone for a manager without departments.
  [[nodiscard]] Result<std::vector<std::string>> DepartmentScope(const Actor& actor) const;

  // Departments ordered by name, limited to `scope` when it is not empty.
  [[nodiscard]] Result<std::vector<models::Department>> ListDepartments(const std::vector<std::string>& scope) const;
  [[nodiscard]] Result<models::Department> CreateDepartment(const Actor& actor, const DepartmentInput& in) const;
  [[nodiscard]] Result<models::Department> UpdateDepartment(const Actor& actor, DepartmentInput in,
                                                            std::string_view id) const;
  [[nodiscard]] Status SetDepartmentActive(const Actor& actor, bool active, std::string_view id) const;

  // Every position, active or not, ordered by name.
  [[nodiscard]] Result<std::vector<models::Position>> ListPositions() const;
  [[nodiscard]] Result<models::Position> CreatePosition(const Actor& actor, const PositionInput& in) const;
  [[nodiscard]] Result<models::Position> UpdatePosition(const Actor& actor, PositionInput in,
                                                        std::string_view id) const;
  [[nodiscard]] Status SetPositionActive(const Actor& actor, bool active, std::string_view id) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  rbac::Checker checker_;
};

}  // namespace kestrelon::org
