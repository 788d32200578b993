// The roster routes (grid, save, publish) and the employee schedule routes
// (schedule, recurring pattern, applying the pattern).
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "roster/service.h"

namespace kestrelon::roster {

struct Handlers {
  std::shared_ptr<const Service> svc;

  void handleGetRoster(http::Context& c) const;
  void handleSaveRoster(http::Context& c) const;
  void handlePublishRoster(http::Context& c) const;
  void handleGetSchedule(http::Context& c) const;
  void handleSaveRosterPattern(http::Context& c) const;
  void handleApplyRosterPattern(http::Context& c) const;
};

// Plugs the three "/rosters" routes and the three "/employees/:id/schedule"
// routes.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::roster
