// The API server frame: the Router that holds the services, the chain every
// /api/v1 request passes (origin guard, sign-in limit, session check,
// permission check), and Setup, which registers the whole route table.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "db/db.h"
#include "http/app.h"

namespace kestrelon::auth {
class Service;
}
namespace kestrelon::rbac {
class Checker;
}
namespace kestrelon::user {
class Service;
}

namespace kestrelon::api {

inline constexpr std::string_view kAppName = "Brindlemar Kestrelon";
inline constexpr std::string_view kVersion = "0.1.0";

// The signed-in user as the session check hands it to the rest of the
// request, stored under the request-scoped key "user" (see currentUser).
struct SessionUser {
  std::string id;
  std::string username;
  std::string role;    // "admin" or "manager"
  std::string status;  // "active" or "disabled"
  bool firstLogin = false;
  // The session service's full user record, for handlers that answer it
  // (GET /auth/me); read it with std::any_cast to that record's type.
  std::any record;
};

// Validates the token of a ks_session cookie. Any error (unknown, expired,
// idle too long, user not active, database failure) makes the session check
// answer 401 "session expired"; the error text is not shown to the client.
// The session service plugs in here (see Setup).
using SessionValidator = std::function<Result<SessionUser>(std::string_view token)>;

// Whether the row `id` of `table` ("attendance_days", "attendance_exceptions",
// "overtime_flags") belongs to an employee inside the acting user's scope;
// false when there is no such row. The department-scope checker plugs in here.
using RowScopeChecker =
    std::function<Result<bool>(const SessionUser& actor, std::string_view table, std::string_view id)>;

// Built once by Setup, never changed afterwards, shared by all requests.
struct Router {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const auth::Service> authSvc;
  std::shared_ptr<const rbac::Checker> rbacChecker;
  // Further services are added here, in this order, as their packages
  // arrive: orgSvc, empSvc, clockSvc, shiftSvc, rosterSvc, attSvc, otSvc,
  // then userSvc below, then periodSvc, exportSvc, reportSvc, poller.
  std::shared_ptr<const user::Service> userSvc;

  // Session check and permission check, plugged in by the auth and rbac
  // packages. Without a validator every session is refused; without a
  // permission middleware only administrators, "auth/" paths and "status"
  // pass (fail closed). The permission middleware calls c.Next() to let a
  // request through.
  SessionValidator validateSession;
  http::Handler permissionMiddleware;
  RowScopeChecker rowScope;

  // Handlers of the route table, keyed "METHOD /path" exactly as the table
  // writes them ("POST /auth/login", "GET /audit/:id"; paths without the
  // /api/v1 prefix). RegisterRoutes registers every route of the table in its
  // fixed order and skips the ones without a handler, so each area plugs its
  // handlers in here (in Setup) without touching the order.
  std::map<std::string, http::Handler, std::less<>> handlers;

  Zone loc = Zone::UTC();
  bool secureCookies = false;  // ENV is exactly "production"
  std::set<std::string, std::less<>> allowedOrigins;

  // Middleware of the /api/v1 group.
  void originGuard(http::Context& c) const;
  void authMiddleware(http::Context& c) const;
  void checkPermission(http::Context& c) const;

  // Guard: asks the scope checker about a row; answers 500 "failed to check
  // scope" or 404 "not found" and returns false when the row may not be used.
  bool inScope(http::Context& c, std::string_view table, std::string_view id) const;

  // Endpoints of the frame.
  void handleHealthz(http::Context& c) const;
  void handleReadyz(http::Context& c) const;
  void handleStatus(http::Context& c) const;

  // Binds a member handler: v1.Get("/status", r->H(&Router::handleStatus)).
  template <class M>
  http::Handler H(M method) const {
    return [this, method](http::Context& c) { (this->*method)(c); };
  }
};

// The sign-in limiter: 20 requests per client address per fixed 60-second
// window, answered 429 {"error": "too many sign-in attempts; try again shortly"}.
http::Handler SignInLimiter(std::function<std::chrono::steady_clock::time_point()> now = nullptr);

// Builds every service once with the pool, zone and configuration, then the
// Router, and registers the route table. The returned Router must outlive app.
std::shared_ptr<Router> Setup(http::App& app, std::shared_ptr<db::Pool> pool, const Zone& loc,
                              const config::Config& cfg);

// Registers the route table for a Router built beforehand (Setup's last step;
// tests use it with a Router holding stand-in services). The sign-in limiter
// is created here, so each registration has its own counters.
void RegisterRoutes(http::App& app, const Router& r);

// One route of the table: its row, method and path under /api/v1 (or on the
// application for row 1).
struct RouteSpec {
  int row;
  std::string_view method;
  std::string_view path;
};
// The whole route table in registration order (124 routes).
const std::vector<RouteSpec>& RouteTable();

}  // namespace kestrelon::api
