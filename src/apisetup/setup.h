// The API program's set-up: builds every area's service once, plugs the
// areas' handlers into the frame and registers the route table.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/router.h"
#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "db/db.h"
#include "http/app.h"

namespace kestrelon::apisetup {

// The HTTP application's settings: the Server field "Kestrelon", the name
// "Brindlemar Kestrelon API", bodies up to 4 MiB, and up to 64 KiB for a
// request without a session: bodies are read before the session check runs,
// so a request it will refuse (or sign-in) may send no more than sign-in
// needs.
http::AppOptions AppOptions();

// The application-wide middleware, in its order: panic recovery, the access
// log (one line per request on standard output, or to accessLogSink when
// given), and cross-origin resource sharing for cfg.AllowedOrigins with
// credentials. Fails on a wildcard origin.
[[nodiscard]] Status UseGlobalMiddleware(http::App& app, const config::Config& cfg,
                                         std::function<void(std::string_view)> accessLogSink = nullptr);

// Builds the Router with the pool, the site zone and the configuration, plugs
// in every area and registers the routes on app. Fails (registering nothing)
// when an area plugs a route that is not in the table, or one twice. The
// returned Router must outlive app.
[[nodiscard]] Result<std::shared_ptr<api::Router>> Setup(http::App& app, std::shared_ptr<db::Pool> pool,
                                                         const Zone& loc, const config::Config& cfg);

// Plugs every area into r (Setup without the registration), for tests that
// check what the areas plug.
void PlugAreas(api::Router& r, const config::Config& cfg);

}  // namespace kestrelon::apisetup
