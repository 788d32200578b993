// The route table: every route of the API in its one fixed order, with the
// group middleware attached at its three points.
#include "api/respond.h"
#include "common/text.h"

namespace kestrelon::api {

// Built once on first call as a function-local static, so the returned reference stays valid for
// the rest of the program. RegisterRoutes adds routes in exactly this order. It inserts the
// session and permission checks just before the first entry whose row is 3 or higher, so every row
// 1 and row 2 entry must come before all later rows to stay outside those checks.
const std::vector<RouteSpec>& RouteTable() {
  static const std::vector<RouteSpec> kTable = {
      // 1: health
      {1, "GET", "/healthz"},
      {1, "GET", "/readyz"},
      // 2: sign-in (before the session check)
      {2, "POST", "/auth/login"},
      {2, "POST", "/auth/logout"},
      // 3: session
      {3, "GET", "/auth/me"},
      {3, "POST", "/auth/step-up"},
      {3, "POST", "/auth/change-password"},
      // 4: status
      {4, "GET", "/status"},
      // 5: notifications
      {5, "GET", "/notifications"},
      // 6: users and permissions
      {6, "GET", "/users"},
      {6, "POST", "/users"},
      {6, "GET", "/users/:id"},
      {6, "PUT", "/users/:id"},
      {6, "PUT", "/users/:id/status"},
      {6, "POST", "/users/:id/reset-password"},
      {6, "POST", "/users/:id/unlock"},
      {6, "POST", "/users/:id/revoke-sessions"},
      {6, "GET", "/users/:id/permissions"},
      {6, "PUT", "/users/:id/permissions"},
      // 7: departments and positions
      {7, "GET", "/departments"},
      {7, "POST", "/departments"},
      {7, "PUT", "/departments/:id"},
      {7, "PUT", "/departments/:id/active"},
      {7, "GET", "/positions"},
      {7, "POST", "/positions"},
      {7, "PUT", "/positions/:id"},
      {7, "PUT", "/positions/:id/active"},
      // 8: employees
      {8, "GET", "/employees"},
      {8, "POST", "/employees"},
      {8, "GET", "/employees/:id"},
      {8, "PUT", "/employees/:id"},
      {8, "PUT", "/employees/:id/status"},
      // 9: employee import
      {9, "POST", "/employees/import/preview"},
      {9, "POST", "/employees/import/commit"},
      // 10: employee figures
      {10, "GET", "/employees/:id/stats"},
      {10, "GET", "/employees/:id/attendance"},
      // 11: employee schedule
      {11, "GET", "/employees/:id/schedule"},
      {11, "PUT", "/employees/:id/schedule/pattern"},
      {11, "POST", "/employees/:id/schedule/apply"},
      // 12: clock identities and punches
      {12, "GET", "/employees/:id/mappings"},
      {12, "POST", "/employees/:id/mappings"},
      {12, "PUT", "/employees/:id/mappings/:mappingId/end"},
      {12, "GET", "/employees/:id/punches"},
      {12, "POST", "/employees/:id/punches"},
      {12, "POST", "/punches/:id/void"},
      {12, "GET", "/employees/:id/activity"},
      // 13: devices
      {13, "GET", "/devices"},
      {13, "POST", "/devices"},
      {13, "GET", "/devices/:id"},
      {13, "PUT", "/devices/:id"},
      {13, "PUT", "/devices/:id/active"},
      {13, "POST", "/devices/:id/probe"},
      {13, "POST", "/devices/:id/sync-time"},
      {13, "POST", "/devices/:id/collect"},
      {13, "GET", "/devices/:id/outages"},
      {13, "GET", "/devices/:id/users"},
      {13, "GET", "/devices/:id/punches"},
      // 14: clock code mapping from a device
      {14, "POST", "/devices/:id/mappings"},
      // 15: unmapped punches
      {15, "GET", "/punches/unmapped/stats"},
      {15, "GET", "/punches/unmapped"},
      {15, "GET", "/punches/unmapped/punches"},
      {15, "POST", "/punches/unmapped/preview-recalc"},
      {15, "POST", "/punches/unmapped/map"},
      {15, "POST", "/punches/unmapped/bulk-map"},
      {15, "POST", "/punches/unmapped/ignore"},
      {15, "POST", "/punches/unmapped/restore"},
      // 16: shift templates, holidays, absence codes
      {16, "GET", "/shifts"},
      {16, "POST", "/shifts"},
      {16, "PUT", "/shifts/:id"},
      {16, "PUT", "/shifts/:id/active"},
      {16, "GET", "/holidays"},
      {16, "POST", "/holidays"},
      {16, "PUT", "/holidays/:id"},
      {16, "DELETE", "/holidays/:id"},
      {16, "GET", "/absence-codes"},
      {16, "POST", "/absence-codes"},
      {16, "PUT", "/absence-codes/:id"},
      {16, "PUT", "/absence-codes/:id/active"},
      // 17: rosters
      {17, "GET", "/rosters"},
      {17, "POST", "/rosters"},
      {17, "POST", "/rosters/publish"},
      // 18: attendance review
      {18, "GET", "/attendance/days"},
      {18, "GET", "/attendance/days/:id"},
      {18, "POST", "/attendance/days/:id/adjustments"},
      {18, "GET", "/attendance/exceptions"},
      {18, "POST", "/attendance/exceptions/:id/resolve"},
      {18, "POST", "/attendance/exceptions/bulk-resolve"},
      // 19: overtime
      {19, "GET", "/overtime/rules"},
      {19, "POST", "/overtime/rules"},
      {19, "PUT", "/overtime/rules/:id"},
      {19, "PUT", "/overtime/rules/:id/active"},
      {19, "GET", "/overtime/flags"},
      {19, "POST", "/overtime/flags/:id/decision"},
      {19, "GET", "/overtime/pre-approvals"},
      {19, "POST", "/overtime/pre-approvals"},
      {19, "DELETE", "/overtime/pre-approvals/:id"},
      // 20: pay periods
      {20, "GET", "/periods"},
      {20, "POST", "/periods"},
      {20, "GET", "/periods/:id/readiness"},
      {20, "POST", "/periods/:id/transition"},
      {20, "POST", "/periods/:id/lock"},
      {20, "POST", "/periods/:id/reopen"},
      // 21: export profiles
      {21, "GET", "/export/profiles"},
      {21, "POST", "/export/profiles"},
      {21, "GET", "/export/profiles/:id"},
      {21, "PUT", "/export/profiles/:id"},
      {21, "DELETE", "/export/profiles/:id"},
      {21, "GET", "/export/profiles/:id/json"},
      {21, "POST", "/export/profiles/import-json"},
      {21, "POST", "/export/profiles/:id/columns"},
      {21, "PUT", "/export/profiles/:id/columns/:columnId"},
      {21, "DELETE", "/export/profiles/:id/columns/:columnId"},
      {21, "POST", "/export/profiles/:id/code-maps"},
      {21, "PUT", "/export/profiles/:id/code-maps/:mapId"},
      {21, "DELETE", "/export/profiles/:id/code-maps/:mapId"},
      // 22: export batches
      {22, "GET", "/export/batches"},
      {22, "GET", "/export/batches/:id/download"},
      {22, "POST", "/periods/:id/exports"},
      // 23: reports
      {23, "GET", "/reports/daily"},
      {23, "GET", "/reports/attendance-summary"},
      {23, "GET", "/reports/exceptions-summary"},
      // 24: audit
      {24, "GET", "/audit"},
      {24, "GET", "/audit/facets"},
      {24, "GET", "/audit/:id"},
  };
  return kTable;
}

namespace {

// Keys take the form "POST /auth/login" or "PUT /users/:id". Handle, HandlerFor and InTable all
// compare this exact string, so an area must spell the method, path and parameter names as the
// table does.
std::string RouteKey(const RouteSpec& spec) { return std::string(spec.method) + " " + std::string(spec.path); }

// Routes the frame answers itself.
bool IsFrameRoute(std::string_view key) { return key == "GET /healthz" || key == "GET /readyz" || key == "GET /status"; }

// A linear scan that rebuilds each key, costing one pass over the table per Handle call.
bool InTable(std::string_view key) {
  for (const RouteSpec& spec : RouteTable()) {
    if (RouteKey(spec) == key) return true;
  }
  return false;
}

}  // namespace

// Mistakes are recorded instead of thrown, so every area can plug before anything fails. Frame
// routes count as unknown, so no area can replace the health routes or /status. Because emplace
// keeps the existing entry, a repeated key leaves the first handler in place and only records the
// error.
void Router::Handle(std::string_view route, http::Handler h) {
  if (!InTable(route) || IsFrameRoute(route)) {
    plugErrors_.push_back("unknown route " + Quote(route));
  } else if (!h) {
    plugErrors_.push_back("empty handler for route " + Quote(route));
  } else if (!handlers_.emplace(std::string(route), std::move(h)).second) {
    plugErrors_.push_back("route " + Quote(route) + " plugged twice");
  }
}

// The pointer refers to the map's own node, which stays valid across later insertions.
const http::Handler* Router::HandlerFor(std::string_view route) const {
  auto it = handlers_.find(route);
  return it == handlers_.end() ? nullptr : &it->second;
}

// Gives the one view of missing areas: RegisterRoutes silently skips unplugged routes, so this
// list is how they can be found.
std::vector<std::string> Router::Unplugged() const {
  std::vector<std::string> out;
  for (const RouteSpec& spec : RouteTable()) {
    const std::string key = RouteKey(spec);
    if (!IsFrameRoute(key) && !handlers_.contains(key)) out.push_back(key);
  }
  return out;
}

// Only the first recorded mistake appears in the message; for example, a repeated key reads "api
// routes: route … plugged twice".
Status Router::PlugErrors() const {
  if (plugErrors_.empty()) return {};
  return PlainError("api routes: " + plugErrors_.front());
}

// On a plugging mistake this returns before touching the app, so nothing at all is registered.
Status RegisterRoutes(http::App& app, const Router& r) {
  if (auto ok = r.PlugErrors(); !ok) return ok;
  // Row 1 lies on the application, outside the group.
  app.Get("/healthz", r.H(&Router::handleHealthz));
  // Both health routes sit on the application itself, so they skip the origin guard, session check
  // and permission check.
  app.Get("/readyz", r.H(&Router::handleReadyz));

  http::Group v1 = app.MakeGroup("/api/v1");
  // First step of every /api/v1 request, sign-in and sign-out included.
  v1.Use(r.H(&Router::originGuard));
  // One limiter per registration: its counters are shared by every login request through this app,
  // and it guards only POST /auth/login.
  http::Handler limiter = SignInLimiter();
  bool sessionCheckAdded = false;
  for (const RouteSpec& spec : RouteTable()) {
    // Row 1 entries were already added directly on the app above.
    if (spec.row == 1) continue;
    // Both checks are added exactly once, guarded by the flag. Row 2 routes, sign-in and sign-out,
    // are registered before this point and so bypass the checks.
    if (spec.row >= 3 && !sessionCheckAdded) {
      // Routes registered from here on pass the session and permission checks,
      // and so does every unmatched path under /api/v1 (401 before 404).
      v1.UseGate(r.H(&Router::authMiddleware), SessionCookiePresent());
      v1.Use(r.H(&Router::checkPermission));
      sessionCheckAdded = true;
    }
    const std::string key = RouteKey(spec);
    http::Handler h;
    // /status is answered by the Router itself and never looked up among the plugged handlers.
    if (key == "GET /status") {
      h = r.H(&Router::handleStatus);
    } else if (const http::Handler* plugged = r.HandlerFor(key)) {
      h = *plugged;
    }
    // A skipped route is never added, so its path answers like any unmatched /api/v1 path.
    if (!h) continue;  // the area is not built yet
    if (key == "POST /auth/login") {
      // The limiter comes first in the chain, so a rate-limited request answers 429 without
      // reaching the login handler.
      v1.Add(spec.method, spec.path, {limiter, h});
    } else {
      v1.Add(spec.method, spec.path, {h});
    }
  }
  // Success even when some routes were skipped as unplugged.
  return {};
}

}  // namespace kestrelon::api
