// The report, audit and notification routes. The reports and notifications
// are limited to the signed-in user's department scope; the audit routes are
// for administrators only.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "report/service.h"

namespace kestrelon::report {

struct Handlers {
  std::shared_ptr<const Service> svc;
  const api::Router* router;  // for the site zone

  void handleNotifications(http::Context& c) const;
  void handleDailyReport(http::Context& c) const;
  void handleAttendanceSummary(http::Context& c) const;
  void handleExceptionsSummary(http::Context& c) const;
  void handleListAudit(http::Context& c) const;
  void handleAuditFacets(http::Context& c) const;
  void handleGetAudit(http::Context& c) const;

  // The current time; the daily report's default date is its date in the
  // site zone.
  TimeSource now = SystemNow;
};

// Plugs GET /notifications, the three "/reports" routes and the three
// "/audit" routes into r.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::report
