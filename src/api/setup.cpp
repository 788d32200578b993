// Setup: builds every service once and registers the route table. It lives
// in its own library (ks_apisetup) because it links every area's package,
// while those packages' handlers link the frame (ks_api).
#include <memory>

#include "api/router.h"

namespace kestrelon::api {

std::shared_ptr<Router> Setup(http::App& app, std::shared_ptr<db::Pool> pool, const Zone& loc,
                              const config::Config& cfg) {
  auto r = std::make_shared<Router>();
  r->pool = std::move(pool);
  r->loc = loc;
  // Services are built here in this order as their packages are added:
  //  1. shift service (pool, zone)
  //  2. clock service and employee service (pool, zone)
  //  3. the allowed origins (below)
  //  4. authentication service (pool, SessionIdleMinutes); its ValidateSession
  //     becomes r->validateSession and its handlers fill rows 2 and 3
  //  5. overtime service (pool, zone)
  //  6. punch journal writer when cfg.JournalEnabled()
  //  7. embedded poller (left out in production without a journal)
  //  8. user service, department-scope checker (r->rowScope, and
  //     r->permissionMiddleware), department and position service, roster service
  //  9. attendance engine and attendance service
  // 10. period, export (cfg.ExportDir) and report services
  for (const auto& origin : cfg.AllowedOrigins) r->allowedOrigins.insert(origin);
  r->secureCookies = cfg.IsProduction();
  RegisterRoutes(app, *r);
  return r;
}

}  // namespace kestrelon::api
