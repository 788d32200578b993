#include "apisetup/setup.h"

#include "attendance/service/handlers.h"
#include "auth/handlers.h"
#include "auth/service.h"
#include "clock/http/handlers.h"
#include "clockpoller/poller.h"
#include "employee/handlers.h"
#include "employee/import_handlers.h"
#include "employee/service.h"
#include "export/handlers.h"
#include "export/service.h"
#include "http/middleware.h"
#include "journal/journal.h"
#include "org/handlers.h"
#include "org/service.h"
#include "overtime/admin/handlers.h"
#include "overtime/admin/service.h"
#include "period/handlers.h"
#include "period/service.h"
#include "rbac/checker.h"
#include "rbac/middleware.h"
#include "report/handlers.h"
#include "report/service.h"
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

// The api's own poller, never run as a loop: it serves collection on demand.
// It journals like the poller program; in production without a journal the
// api has none at all.
std::shared_ptr<clockpoller::Poller> EmbeddedPoller(const std::shared_ptr<db::Pool>& pool, const Zone& zone,
                                                    const config::Config& cfg) {
  std::shared_ptr<journal::Writer> writer;
  if (cfg.JournalEnabled()) writer = std::make_shared<journal::Writer>(cfg.JournalDir);
  if (!writer && cfg.IsProduction()) return nullptr;
  return std::make_shared<clockpoller::Poller>(pool, clock::Service(pool, zone), std::move(writer),
                                               cfg.PollIntervalSec);
}

}  // namespace

http::AppOptions AppOptions() {
  http::AppOptions o;
  o.serverHeader = "Kestrelon";
  o.appName = "Brindlemar Kestrelon API";
  o.bodyLimit = 4 << 20;
  o.openBodyLimit = 64 << 10;
  return o;
}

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
  // employees, clock identities, punches (employee import: its own Plug beside this one)
  auto employees = std::make_shared<const employee::Service>(pool, r.loc);
  employee::Plug(r, employees);
  employee::PlugImport(r, employees);
  // devices, clock code mapping, unmapped punches
  clock::Plug(r, {std::make_shared<const clock::DeviceService>(pool, r.loc, EmbeddedPoller(pool, r.loc, cfg)),
                  std::make_shared<const clock::UnmappedService>(pool, r.loc), employees});
  shift::Plug(r, std::make_shared<const shift::Service>(pool, r.loc));
  // rosters, and the employee schedule routes (pattern and its application)
  roster::Plug(r, std::make_shared<const roster::Service>(pool, r.loc));
  attendance::Plug(r, std::make_shared<const attendance::Service>(pool, r.loc));
  overtime::Plug(r, std::make_shared<const overtime::Service>(pool, r.loc));
  period::Plug(r, std::make_shared<const period::Service>(pool, r.loc));
  exports::Plug(r, std::make_shared<const exports::Service>(pool, cfg.ExportDir, r.loc));
  report::Plug(r, std::make_shared<const report::Service>(pool));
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
