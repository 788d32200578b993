// The contract between the areas and the frame: every route of the table is
// plugged exactly once, and a mistake in plugging stops the start-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/router.h"
#include "apisetup/setup.h"
#include "http/app.h"

namespace kestrelon::apisetup {
namespace {

// Routes of the areas that are not built yet. Each area removes its lines
// when it lands; the list only ever shrinks.
const std::vector<std::string> kNotBuiltYet = {};

std::shared_ptr<db::Pool> Nowhere() {
  // Nothing listens there; plugging the areas must not need the database.
  auto pool = db::Pool::Open("host=127.0.0.1 port=1 dbname=none", db::PoolOptions{}, std::chrono::seconds(1));
  EXPECT_TRUE(pool);
  return pool ? *pool : nullptr;
}

TEST(Setup, EveryRouteIsPluggedOnceTheAreasAreIn) {
  api::Router r;
  r.pool = Nowhere();
  PlugAreas(r, config::Config{});
  ASSERT_TRUE(r.PlugErrors()) << r.PlugErrors().error().text();
  std::vector<std::string> unplugged = r.Unplugged();
  std::vector<std::string> expected = kNotBuiltYet;
  std::ranges::sort(unplugged);
  std::ranges::sort(expected);
  EXPECT_EQ(unplugged, expected) << "a route is unplugged that no area lists, or an area landed without "
                                    "removing its routes from kNotBuiltYet";
}

TEST(Setup, PluggingMistakesStopTheStartUp) {
  const auto ok = [](http::Context& c) { c.Status(204); };
  for (const auto& [keys, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"GET /nowhere"}, R"(api routes: unknown route "GET /nowhere")"},
           {{"GET /users/:id/"}, R"(api routes: unknown route "GET /users/:id/")"},
           {{"GET /status"}, R"(api routes: unknown route "GET /status")"},
           {{"GET /users", "GET /users"}, R"(api routes: route "GET /users" plugged twice)"},
       }) {
    api::Router r;
    for (const auto& k : keys) r.Handle(k, ok);
    http::App app;
    auto st = api::RegisterRoutes(app, r);
    ASSERT_FALSE(st) << keys.front();
    EXPECT_EQ(st.error().text(), want);
  }
  api::Router r;
  r.Handle("GET /users", ok);
  http::App app;
  EXPECT_TRUE(api::RegisterRoutes(app, r));
}

TEST(Setup, GlobalMiddlewareRefusesAWildcardOrigin) {
  config::Config cfg;
  cfg.AllowedOrigins = {"*"};
  http::App app;
  EXPECT_FALSE(UseGlobalMiddleware(app, cfg));
}

}  // namespace
}  // namespace kestrelon::apisetup
