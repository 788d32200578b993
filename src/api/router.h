// The API server frame: the Router into which each area plugs its handlers,
// the chain every /api/v1 request passes (origin guard, sign-in limit,
// session check, permission check), and the route table it registers. The
// program's set-up, which builds the areas, lives apart (src/apisetup).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "http/app.h"
#include "models/users.h"

namespace kestrelon::api {

inline constexpr std::string_view kAppName = "Brindlemar Kestrelon";
inline constexpr std::string_view kVersion = "0.1.0";

// Validates the token of a ks_session cookie. Any error (unknown, expired,
// idle too long, user not active, database failure) makes the session check
// answer 401 "session expired"; the error text is not shown to the client.
// The session service plugs in here.
using SessionValidator = std::function<Result<models::User>(std::string_view token)>;

// Whether the row `id` of `table` ("attendance_days", "attendance_exceptions",
// "overtime_flags") belongs to an employee inside the acting user's scope;
// false when there is no such row. The department-scope checker plugs in here.
using RowScopeChecker =
    std::function<Result<bool>(const models::Actor& actor, std::string_view table, std::string_view id)>;

// Built once by Setup, never changed afterwards, shared by all requests. The
// frame holds only what its own chain needs; each area's service lives with
// that area's handlers, which the area plugs in with Handle.
class Router {
 public:
  std::shared_ptr<db::Pool> pool;

  // Session check and permission check, plugged in by the auth and rbac
  // packages. Without a validator every session is refused; without a
  // permission middleware only administrators, "auth/" paths and "status"
  // pass (fail closed). The permission middleware calls c.Next() to let a
  // request through.
  SessionValidator validateSession;
  http::Handler permissionMiddleware;
  RowScopeChecker rowScope;

  Zone loc = Zone::UTC();
  bool secureCookies = false;  // ENV is exactly "production"
  std::set<std::string, std::less<>> allowedOrigins;

  // Plugs the handler of one route of the table, keyed "METHOD /path" exactly
  // as the table writes it ("PUT /users/:id"; paths without /api/v1). A key
  // that is not in the table, or one plugged twice, makes RegisterRoutes fail
  // (and so the program's start-up).
  void Handle(std::string_view route, http::Handler h);
  // The same for a member handler of an area's handler object:
  //   r.Handle("GET /departments", h, &Handlers::handleListDepartments);
  template <class H>
  void Handle(std::string_view route, std::shared_ptr<const H> h, void (H::*method)(http::Context&) const) {
    Handle(route, http::Handler([h = std::move(h), method](http::Context& c) { ((*h).*method)(c); }));
  }
  // The plugged handler of a route key, or nullptr.
  const http::Handler* HandlerFor(std::string_view route) const;
  // The routes of the table without a handler, as "METHOD /path" in table
  // order (the frame's own routes count as plugged).
  std::vector<std::string> Unplugged() const;
  // The first plugging mistake (unknown or repeated key), or success.
  Status PlugErrors() const;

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

 private:
  std::map<std::string, http::Handler, std::less<>> handlers_;
  std::vector<std::string> plugErrors_;
};

// The sign-in limiter: 20 requests per client address per fixed 60-second
// window, answered 429 {"error": "too many sign-in attempts; try again shortly"}.
http::Handler SignInLimiter(std::function<std::chrono::steady_clock::time_point()> now = nullptr);

// The session check's look at a request's header: true when it carries a
// non-empty session cookie. Requests without one are refused by the session
// check, so their bodies are held to the small limit of anonymous requests.
http::HeaderCheck SessionCookiePresent();

// Registers the route table for a Router whose areas are plugged in (the last
// step of the program's set-up; tests use it with stand-in handlers). Fails,
// registering nothing, when an area plugged an unknown route or one twice.
// The sign-in limiter is created here, so each registration has its own
// counters.
[[nodiscard]] Status RegisterRoutes(http::App& app, const Router& r);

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
