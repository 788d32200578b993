// Setup: builds every service once and registers the route table. It lives
// in its own library (ks_apisetup) because it links every area's package,
// while those packages' handlers link the frame (ks_api).
#include <memory>

#include "api/router.h"
#include "auth/handlers.h"
#include "auth/service.h"
#include "rbac/checker.h"
#include "rbac/middleware.h"
#include "user/handlers.h"
#include "user/service.h"

namespace kestrelon::api {

std::shared_ptr<Router> Setup(http::App& app, std::shared_ptr<db::Pool> pool, const Zone& loc,
                              const config::Config& cfg) {
  auto r = std::make_shared<Router>();
  r->pool = std::move(pool);
  r->loc = loc;
  // Services are built in this order; the ones not listed yet are added with
  // their packages:
  //  1. shift service (pool, zone)
  //  2. clock service and employee service (pool, zone)
  //  3. the allowed origins
  for (const auto& origin : cfg.AllowedOrigins) r->allowedOrigins.insert(origin);
  r->secureCookies = cfg.IsProduction();
  //  4. authentication service: the session check's validator and the
  //     handlers of the sign-in and session rows
  r->authSvc = std::make_shared<const auth::Service>(r->pool, std::chrono::minutes(cfg.SessionIdleMinutes));
  auth::Plug(*r, r->authSvc);
  //  5. overtime service (pool, zone)
  //  6. punch journal writer when cfg.JournalEnabled()
  //  7. embedded poller (left out in production without a journal)
  //  8. user service, department-scope checker (permission check and row
  //     scope), department and position service, roster service
  r->userSvc = std::make_shared<const user::Service>(r->pool);
  user::Plug(*r, r->userSvc);
  r->rbacChecker = std::make_shared<const rbac::Checker>(r->pool);
  rbac::Plug(*r, r->rbacChecker);
  //  9. attendance engine and attendance service
  // 10. period, export (cfg.ExportDir) and report services
  // 11. the Router is complete; 12. the route table:
  RegisterRoutes(app, *r);
  return r;
}

}  // namespace kestrelon::api
