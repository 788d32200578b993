#include "apisetup/setup.h"

#include "attendance/service/handlers.h"
#include "auth/handlers.h"
#include "auth/service.h"
#include "http/middleware.h"
#include "org/handlers.h"
#include "org/service.h"
#include "rbac/checker.h"
#include "rbac/middleware.h"
#include "roster/handlers.h"
#include "roster/service.h"
#include "shift/handlers.h"
#include "shift/service.h"
#include "user/handlers.h"
#include "user/service.h"

namespace kestrelon::apisetup {

namespace {

std::string JoinOrigins(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& o : origins) out += (out.empty() ? "" : ",") + o;
  return out;
}

}  // namespace

Status UseGlobalMiddleware(http::App& app, const config::Config& cfg,
                           std::function<void(std::string_view)> accessLogSink) {
  http::CorsOptions corsOpts;
  corsOpts.allowOrigins = JoinOrigins(cfg.AllowedOrigins);
  corsOpts.allowCredentials = true;
  auto cors = http::Cors(corsOpts);
  if (!cors) return Fail(cors.error());
  app.Use(http::Recover());
  app.Use(http::AccessLog(std::move(accessLogSink)));
  app.Use(*cors);
  return {};
}

void PlugAreas(api::Router& r, const config::Config& cfg) {
  const auto& pool = r.pool;
  // One Plug call per area, each building the area's service with what it
  // needs (the pool, the site zone r.loc, settings of cfg). Keep them in the
  // order of the route table.
  auth::Plug(r, std::make_shared<const auth::Service>(pool, std::chrono::minutes(cfg.SessionIdleMinutes)));
  rbac::Plug(r, std::make_shared<const rbac::Checker>(pool));
  user::Plug(r, std::make_shared<const user::Service>(pool));
  org::Plug(r, std::make_shared<const org::Service>(pool));
  // employees, clock identities, punches, import
  // devices, clock code mapping, unmapped punches
  shift::Plug(r, std::make_shared<const shift::Service>(pool, r.loc));
  // rosters, and the employee schedule routes (pattern and its application)
  roster::Plug(r, std::make_shared<const roster::Service>(pool, r.loc));
  attendance::Plug(r, std::make_shared<const attendance::Service>(pool, r.loc));
  // overtime
  // pay periods
  // export profiles and batches
  // reports, notifications, audit
}

Result<std::shared_ptr<api::Router>> Setup(http::App& app, std::shared_ptr<db::Pool> pool, const Zone& loc,
                                           const config::Config& cfg) {
  auto r = std::make_shared<api::Router>();
  r->pool = std::move(pool);
  r->loc = loc;
  for (const auto& origin : cfg.AllowedOrigins) r->allowedOrigins.insert(origin);
  r->secureCookies = cfg.IsProduction();
  PlugAreas(*r, cfg);
  if (auto ok = api::RegisterRoutes(app, *r); !ok) return Fail(ok.error());
  return r;
}

}  // namespace kestrelon::apisetup
