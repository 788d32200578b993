// The pay period routes: reads need the permission, every change is for
// administrators only.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "period/service.h"

namespace kestrelon::period {

struct Handlers {
  std::shared_ptr<const Service> svc;

  void handleListPeriods(http::Context& c) const;
  void handleCreatePeriod(http::Context& c) const;
  void handleGetReadiness(http::Context& c) const;
  void handleTransition(http::Context& c) const;
  void handleLockPeriod(http::Context& c) const;
  void handleReopenPeriod(http::Context& c) const;
};

// Plugs the six "/periods" routes.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::period
