// The attendance review routes: the day list and detail, corrections, the
// exception queue and resolutions. Managers reach only the days and
// exceptions of employees in their department scope.
#pragma once

#include <memory>

#include "api/router.h"
#include "attendance/service/service.h"
#include "http/context.h"

namespace kestrelon::attendance {

struct Handlers {
  std::shared_ptr<const Service> svc;
  const api::Router* router;  // for the inScope guard; outlives the handlers

  void handleListDays(http::Context& c) const;
  void handleGetDay(http::Context& c) const;
  void handleAddAdjustment(http::Context& c) const;
  void handleListExceptions(http::Context& c) const;
  void handleResolveException(http::Context& c) const;
  void handleBulkResolve(http::Context& c) const;
};

// Plugs the six "/attendance" routes.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::attendance
