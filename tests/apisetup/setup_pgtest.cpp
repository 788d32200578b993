// The API as the program assembles it, over real HTTP against PostgreSQL.
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "support/pg.h"

namespace kestrelon::testing {
namespace {

TEST(ApiServer, ServesTheAssembledApi) {
  ApiServer api(OpenPool(FreshDatabase("apisetup")));
  EXPECT_EQ(api.Client().Get("/readyz").body, R"({"status":"ready"})");
  EXPECT_EQ(api.Client().Get("/api/v1/status").status, 401);
  HttpClient admin = api.Admin();
  HttpResponse me = admin.Get("/api/v1/auth/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.JSON()["user"]["username"], "admin");
  HttpResponse users = admin.Get("/api/v1/users");
  EXPECT_EQ(users.status, 200) << users.body;
  // A manager is held to the permission rule and the administrator-only routes.
  HttpClient manager = api.Manager({});
  EXPECT_EQ(manager.Get("/api/v1/users").status, 403);
  EXPECT_EQ(manager.Get("/api/v1/status").status, 200);
}

}  // namespace
}  // namespace kestrelon::testing
