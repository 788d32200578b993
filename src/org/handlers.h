// The department and position routes: lists for every signed-in user (the
// department list limited to the user's scope), changes for administrators.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "org/service.h"

namespace kestrelon::org {

struct Handlers {
  std::shared_ptr<const Service> svc;

  void handleListDepartments(http::Context& c) const;
  void handleCreateDepartment(http::Context& c) const;
  void handleUpdateDepartment(http::Context& c) const;
  void handleSetDepartmentActive(http::Context& c) const;
  void handleListPositions(http::Context& c) const;
  void handleCreatePosition(http::Context& c) const;
  void handleUpdatePosition(http::Context& c) const;
  void handleSetPositionActive(http::Context& c) const;
};

// Plugs the eight "/departments" and "/positions" routes.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::org
