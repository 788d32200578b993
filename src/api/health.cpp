// The frame's own endpoints: liveness, readiness and status.
#include "api/respond.h"

namespace kestrelon::api {

// Always answers 200; it checks no dependency.
void Router::handleHealthz(http::Context& c) const { c.JSON(200, Json{{"status", "ok"}}); }

void Router::handleReadyz(http::Context& c) const {
  // Ready only when a pool exists and Ping succeeds; a missing pool also gives 503.
  if (pool && pool->Ping()) return c.JSON(200, Json{{"status", "ready"}});
  c.JSON(503, Json{{"status", "error"}, {"error", "database unavailable"}});
}

// Reports the app name and version with a fixed status of ok.
void Router::handleStatus(http::Context& c) const {
  c.JSON(200, Json{{"status", "ok"}, {"app", kAppName}, {"version", kVersion}});
}

}  // namespace kestrelon::api
