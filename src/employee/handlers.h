// The employee routes: the register (list, create, profile, update, status,
// figures, attendance) and clock identities, punches and activity.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/paged.h"
#include "api/router.h"
#include "employee/service.h"
#include "http/context.h"

namespace kestrelon::employee {

struct Handlers {
  std::shared_ptr<const Service> svc;

  // Employees.
  void handleListEmployees(http::Context& c) const;
  void handleCreateEmployee(http::Context& c) const;
  void handleGetEmployee(http::Context& c) const;
  void handleUpdateEmployee(http::Context& c) const;
  void handleSetEmployeeStatus(http::Context& c) const;
  void handleGetEmployeeStats(http::Context& c) const;
  void handleListEmployeeAttendance(http::Context& c) const;

  // Clock identities, punches, activity.
  void handleListMappings(http::Context& c) const;
  void handleCreateMapping(http::Context& c) const;
  void handleEndMapping(http::Context& c) const;
  void handleListPunches(http::Context& c) const;
  void handleAddPunch(http::Context& c) const;
  void handleVoidPunch(http::Context& c) const;
  void handleListActivity(http::Context& c) const;

  // Guard: the path id names an employee inside the acting user's scope;
  // otherwise answers 400 "invalid id", 500 "failed to check scope" or 404
  // "not found" and returns nullopt.
  std::optional<std::string> employeeInScope(http::Context& c) const;
};

// The answer to a failed employee operation: a validation error (also when
// wrapped) 400 {"error", "field"}, ErrNotFound 404, ErrCodeTaken 409, anything
// else logged as "employee handler: ..." and answered 500.
void employeeError(http::Context& c, const Error& err);

// The paged listings: employees of a scope, and one employee's punches.
api::PagedQuery employeePage(const std::vector<std::string>& scope, Date today);
api::PagedQuery employeePunchPage(const std::string& employeeID);

void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::employee
