// Sign-in, sessions, user administration and the permission check over real
// HTTP, through the API frame's chain, against PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>

#include "api/respond.h"
#include "api/router.h"
#include "auth/handlers.h"
#include "auth/password.h"
#include "http/testclient.h"
#include "http/testserver.h"
#include "rbac/middleware.h"
#include "support/pg.h"
#include "support/seed.h"
#include "user/handlers.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpResponse;

constexpr char kPassword[] = "Route-Test-Pass-1";

class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = testing::OpenPool(testing::FreshDatabase("auth_routes"));
    hash_ = *auth::HashPassword(kPassword);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  // A fresh app (and so fresh sign-in counters) per test.
  void Start(bool secureCookies = false) {
    app_ = std::make_unique<http::App>(http::AppOptions{"Kestrelon", "test", 4 << 20, std::nullopt});
    router_ = std::make_unique<api::Router>();
    router_->pool = pool_;
    router_->secureCookies = secureCookies;
    authSvc_ = std::make_shared<auth::Service>(pool_, 30min, [now = now_] { return *now; });
    auth::Plug(*router_, authSvc_);
    user::Plug(*router_, std::make_shared<user::Service>(pool_));
    rbac::Plug(*router_, std::make_shared<rbac::Checker>(pool_));
    // Stand-ins for other areas' routes, to watch the permission check.
    const auto stub = [this](bool adminOnly) {
      return [this, adminOnly](http::Context& c) {
        if (adminOnly && !api::requireAdmin(c)) return;
        ++stubCalls_;
        c.JSON(200, Json::object());
      };
    };
    router_->Handle("GET /employees", stub(false));
    router_->Handle("GET /employees/:id/stats", stub(false));
    router_->Handle("POST /periods", stub(true));
    ASSERT_TRUE(api::RegisterRoutes(*app_, *router_));
    server_ = std::make_unique<testing::TestServer>(*app_);
  }
  void TearDown() override { server_.reset(); }

  static std::string AddUser(const std::string& name, const std::string& role, bool firstLogin = false) {
    return testing::InsertUser(*pool_,
                               {.username = name, .role = role, .password_hash = hash_, .first_login = firstLogin});
  }
  static int64_t Count(const std::string& sql, const std::string& arg) { return testing::CountRows(*pool_, sql, arg); }
  HttpClient SignedIn(const std::string& name, const std::string& password = kPassword) {
    HttpClient c = server_->Client();
    HttpResponse r = c.PostJSON("/api/v1/auth/login", {{"username", name}, {"password", password}});
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return c;
  }

  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::string hash_;
  std::shared_ptr<Instant> now_ = std::make_shared<Instant>(std::chrono::floor<std::chrono::microseconds>(SystemNow()));
  std::unique_ptr<http::App> app_;
  std::unique_ptr<api::Router> router_;
  std::shared_ptr<auth::Service> authSvc_;
  std::unique_ptr<testing::TestServer> server_;
  std::atomic<int> stubCalls_{0};
};

TEST_F(Routes, SignInCookieMeAndSignOut) {
  const std::string id = AddUser("cookie-user", "manager");
  Start();
  HttpClient c = server_->Client();

  EXPECT_EQ(c.Post("/api/v1/auth/login", "{not json", {{"Content-Type", "application/json"}}).ErrorText(),
            "invalid json");
  HttpResponse bad = c.PostJSON("/api/v1/auth/login", {{"username", "cookie-user"}, {"password", "nope"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.ErrorText(), "invalid username or password");

  HttpResponse ok = c.PostJSON("/api/v1/auth/login", {{"username", "COOKIE-USER"}, {"password", kPassword}},
                               {{"User-Agent", "route-test"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json user = ok.JSON()["user"];
  EXPECT_EQ(user["id"], id);
  EXPECT_EQ(user["failed_logins"], 1);  // as read before this sign-in
  EXPECT_FALSE(user.contains("password_hash"));
  EXPECT_EQ(ok.body.find("$2b$"), std::string::npos);
  const std::string cookie = ok.Header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("ks_session=" + c.cookies["ks_session"] + ";", 0), 0u) << cookie;
  EXPECT_EQ(c.cookies["ks_session"].size(), 64u);
  for (const char* part : {"Path=/", "Expires=", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(cookie.find(part), std::string::npos) << part << " in " << cookie;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = $1 AND user_agent = 'route-test' "
                  "AND ip_address = '127.0.0.1'",
                  id),
            1);

  HttpResponse me = c.Get("/api/v1/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.JSON()["user"]["username"], "cookie-user");
  EXPECT_EQ(me.JSON()["user"]["failed_logins"], 0);
  EXPECT_FALSE(me.JSON()["user"].contains("locked_until"));

  // Idle for more than 30 minutes: the session is gone.
  *now_ += 31min;
  HttpResponse idle = c.Get("/api/v1/auth/me");
  EXPECT_EQ(idle.status, 401);
  EXPECT_EQ(idle.ErrorText(), "session expired");

  // Sign-out with an expired session, and without any cookie, still clears.
  for (bool withCookie : {true, false}) {
    if (!withCookie) c.cookies.clear();
    HttpResponse out = c.Post("/api/v1/auth/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.JSON(), Json({{"message", "logged out"}}));
    const std::string clear = out.Header("Set-Cookie");
    EXPECT_EQ(clear.rfind("ks_session=;", 0), 0u) << clear;
    EXPECT_NE(clear.find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos) << clear;
    EXPECT_NE(clear.find("HttpOnly"), std::string::npos);
  }

  // A live session signs out for real, with its audit row.
  HttpClient live = SignedIn("cookie-user");
  const std::string token = live.cookies["ks_session"];
  EXPECT_EQ(live.Post("/api/v1/auth/logout").status, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = $1", id), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'user.logout' AND actor_id = $1", id), 1);
  live.cookies["ks_session"] = token;
  EXPECT_EQ(live.Get("/api/v1/auth/me").ErrorText(), "session expired");
}

TEST_F(Routes, SecureCookieInProduction) {
  AddUser("secure-user", "manager");
  Start(/*secureCookies=*/true);
  HttpClient c = server_->Client();
  HttpResponse ok = c.PostJSON("/api/v1/auth/login", {{"username", "secure-user"}, {"password", kPassword}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_NE(ok.Header("Set-Cookie").find("Secure"), std::string::npos);
  EXPECT_NE(c.Post("/api/v1/auth/logout").Header("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(Routes, LockoutUnlockAndThe21stSignIn) {
  const std::string id = AddUser("locked-out", "manager");
  AddUser("unlocker", "admin");
  Start();
  HttpClient admin = SignedIn("unlocker");  // attempt 1 of this address
  HttpClient c = server_->Client();
  for (int i = 0; i < 5; ++i) {  // attempts 2 to 6
    EXPECT_EQ(c.PostJSON("/api/v1/auth/login", {{"username", "locked-out"}, {"password", "wrong"}}).status, 401);
  }
  HttpResponse locked = c.PostJSON("/api/v1/auth/login", {{"username", "locked-out"}, {"password", kPassword}});
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.ErrorText(), "account is locked due to repeated failed logins");

  HttpResponse unlock = admin.Post("/api/v1/users/" + id + "/unlock");
  EXPECT_EQ(unlock.status, 200) << unlock.body;
  EXPECT_EQ(unlock.JSON(), Json({{"status", "unlocked"}}));
  EXPECT_EQ(c.PostJSON("/api/v1/auth/login", {{"username", "locked-out"}, {"password", kPassword}}).status, 200);

  // Attempts 9 to 20 pass the limiter; the 21st does not, whatever it holds.
  for (int i = 9; i <= 20; ++i) {
    EXPECT_NE(c.PostJSON("/api/v1/auth/login", {{"username", "x"}, {"password", "y"}}).status, 429) << i;
  }
  HttpResponse limited = c.PostJSON("/api/v1/auth/login", {{"username", "locked-out"}, {"password", kPassword}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.ErrorText(), "too many sign-in attempts; try again shortly");
}

TEST_F(Routes, FirstLoginGateAndPasswordChange) {
  AddUser("newbie", "manager", /*firstLogin=*/true);
  Start();
  HttpClient c = SignedIn("newbie");
  HttpResponse status = c.Get("/api/v1/status");
  EXPECT_EQ(status.status, 403);
  EXPECT_EQ(status.JSON(),
            Json({{"error", "You must change your password before continuing"}, {"code", "password_change_required"}}));
  EXPECT_EQ(c.Get("/api/v1/auth/me").JSON()["user"]["first_login"], true);

  struct Refusal {
    std::string body, want;
  };
  for (const Refusal& r :
       {Refusal{"[1]", "invalid request body"},
        Refusal{R"({"current_password":"nope","new_password":"Whatever-New-Pass"})", "Current password is incorrect"},
        Refusal{std::string(R"({"current_password":")") + kPassword + R"(","new_password":"short"})",
                "Password must be at least 12 characters"}}) {
    HttpResponse res = c.Post("/api/v1/auth/change-password", r.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 400) << r.body;
    EXPECT_EQ(res.ErrorText(), r.want);
  }
  HttpResponse changed = c.PostJSON("/api/v1/auth/change-password",
                                    {{"current_password", kPassword}, {"new_password", "Fresh-Choice-22"}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.JSON(), Json({{"status", "changed"}}));
  HttpResponse after = c.Get("/api/v1/status");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(c.Post("/api/v1/auth/logout").status, 200);
}

TEST_F(Routes, StepUp) {
  const std::string adminID = AddUser("stepper-admin", "admin");
  AddUser("stepper-mgr", "manager");
  Start();
  HttpClient mgr = SignedIn("stepper-mgr");
  HttpResponse refused = mgr.PostJSON("/api/v1/auth/step-up", {{"password", kPassword}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.ErrorText(), "forbidden");

  HttpClient admin = SignedIn("stepper-admin");
  const int64_t events = Count("SELECT count(*) FROM audit_events WHERE actor_id = $1", adminID);
  EXPECT_EQ(admin.PostJSON("/api/v1/auth/step-up", {{"password", ""}}).ErrorText(), "password is required");
  EXPECT_EQ(admin.Post("/api/v1/auth/step-up", "{", {{"Content-Type", "application/json"}}).ErrorText(),
            "password is required");
  HttpResponse wrong = admin.PostJSON("/api/v1/auth/step-up", {{"password", "not it"}, {"purpose", "x"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.ErrorText(), "password confirmation failed");
  HttpResponse ok = admin.PostJSON("/api/v1/auth/step-up", {{"password", kPassword}, {"purpose", "recovery"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE actor_id = $1", adminID), events);
}

TEST_F(Routes, UserAdministration) {
  const std::string adminID = AddUser("users-admin", "admin");
  const std::string mgrID = AddUser("users-mgr", "manager");
  Start();
  HttpClient mgr = SignedIn("users-mgr");
  EXPECT_EQ(mgr.Get("/api/v1/users").status, 403);
  EXPECT_EQ(mgr.PostJSON("/api/v1/users", {{"username", "x"}}).status, 403);

  HttpClient admin = SignedIn("users-admin");
  HttpResponse created =
      admin.PostJSON("/api/v1/users", {{"username", "Fresh.User"}, {"full_name", "Fresh User"}, {"role", "manager"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.Header("Cache-Control"), "no-store");
  const Json body = created.JSON();
  EXPECT_EQ(body["user"]["username"], "fresh.user");
  EXPECT_EQ(body["user"]["department_ids"], Json::array());
  EXPECT_EQ(body["user"]["locked"], false);
  EXPECT_EQ(body["temporary_password"].get<std::string>().size(), 16u);
  const std::string newID = body["user"]["id"];

  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  };
  const std::string missing = "6f1c2d4e-0000-4000-8000-000000000000";
  const Case cases[] = {
      {"POST",
       "/api/v1/users",
       {{"username", "FRESH.USER"}, {"full_name", "Again"}, {"role", "manager"}},
       409,
       "that username is already in use"},
      {"POST",
       "/api/v1/users",
       {{"username", "ab"}, {"full_name", "A"}, {"role", "manager"}},
       400,
       "Username must be 3 to 50 characters: lowercase letters, digits, dots, dashes or underscores"},
      {"POST", "/api/v1/users", Json::array(), 400, "invalid request body"},
      {"GET", "/api/v1/users/not-a-uuid", nullptr, 400, "invalid id"},
      {"GET", "/api/v1/users/" + missing, nullptr, 404, "user not found"},
      {"PUT",
       "/api/v1/users/" + adminID + "/status",
       {{"status", "disabled"}},
       409,
       "you cannot do that to your own account"},
      {"PUT", "/api/v1/users/" + newID + "/status", {{"status", "gone"}}, 400, "Status must be active or disabled"},
      {"POST", "/api/v1/users/" + adminID + "/revoke-sessions", nullptr, 409, "you cannot do that to your own account"},
      {"POST", "/api/v1/users/" + adminID + "/reset-password", nullptr, 409, "you cannot do that to your own account"},
      {"GET", "/api/v1/users/nope/permissions", nullptr, 400, "invalid user id"},
      {"GET", "/api/v1/users/" + missing + "/permissions", nullptr, 404, "not found"},
      {"PUT", "/api/v1/users/" + newID + "/permissions", {{"perms", Json::object()}}, 400, "permissions are required"},
      {"PUT",
       "/api/v1/users/" + newID + "/permissions",
       {{"permissions", {{"employees.read", false}, {"devices.read", false}}}},
       400,
       "unknown permission"},
      {"PUT",
       "/api/v1/users/" + adminID + "/permissions",
       {{"permissions", {{"employees.read", false}}}},
       400,
       "permissions apply to managers; administrators retain full access"},
      {"PUT", "/api/v1/users/" + missing + "/permissions", {{"permissions", Json::object()}}, 404, "not found"},
  };
  for (const Case& c : cases) {
    HttpResponse r = c.body.is_null()
                         ? admin.Do(c.method, c.path)
                         : admin.Do(c.method, c.path, c.body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.ErrorText(), c.error) << c.method << " " << c.path;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM user_permissions WHERE user_id = $1", newID), 0);

  HttpResponse perms = admin.Get("/api/v1/users/" + adminID + "/permissions");
  ASSERT_EQ(perms.status, 200);
  EXPECT_EQ(perms.JSON()["role"], "admin");
  EXPECT_EQ(perms.JSON()["permissions"].size(), 14u);
  EXPECT_EQ(perms.body.find("\"attendance.read\""), perms.body.find("\"permissions\":{") + 15);  // sorted keys

  HttpResponse reset = admin.Post("/api/v1/users/" + mgrID + "/reset-password");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.Header("Cache-Control"), "no-store");
  EXPECT_EQ(reset.JSON()["temporary_password"].get<std::string>().size(), 16u);
  // The reset ended the manager's session.
  EXPECT_EQ(mgr.Get("/api/v1/auth/me").ErrorText(), "session expired");

  HttpResponse list = admin.Get("/api/v1/users?search=FRESH");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.JSON().size(), 1u);
  EXPECT_EQ(admin.Get("/api/v1/users?search=no-such-user").body, "[]");

  HttpResponse disabled = admin.PutJSON("/api/v1/users/" + newID + "/status", {{"status", "disabled"}});
  EXPECT_EQ(disabled.JSON(), Json({{"status", "disabled"}}));
  HttpResponse revoked = admin.Post("/api/v1/users/" + newID + "/revoke-sessions");
  EXPECT_EQ(revoked.JSON(), Json({{"status", "signed out everywhere"}}));
}

TEST_F(Routes, PermissionCheckOnTheChain) {
  const std::string mgrID = AddUser("perm-chain", "manager");
  AddUser("perm-admin", "admin");
  Start();
  HttpClient admin = SignedIn("perm-admin");
  HttpClient mgr = SignedIn("perm-chain");
  auto set = [&](const std::string& key, bool allowed) {
    HttpResponse r = admin.PutJSON("/api/v1/users/" + mgrID + "/permissions", {{"permissions", {{key, allowed}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON(), Json({{"status", "updated"}}));
  };

  EXPECT_EQ(mgr.Get("/api/v1/employees").status, 200);
  set("employees.read", false);
  for (const char* path : {"/api/v1/employees", "/API/V1/Employees", "/api/v1/employees/"}) {
    HttpResponse r = mgr.Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.ErrorText(), "forbidden") << path;
  }
  set("employees.read", true);
  set("attendance.read", false);
  EXPECT_EQ(mgr.Get("/api/v1/employees").status, 200);
  EXPECT_EQ(mgr.Get("/api/v1/employees/6f1c2d4e-0000-4000-8000-000000000000/stats").status, 403);
  EXPECT_EQ(admin.Get("/api/v1/employees/6f1c2d4e-0000-4000-8000-000000000000/stats").status, 200);
  // Paths that need no key stay open.
  EXPECT_EQ(mgr.Get("/api/v1/status").status, 200);
  EXPECT_EQ(mgr.Get("/api/v1/auth/me").status, 200);

  // reference.write denied: refused before the handler runs; allowed: the
  // handler's administrator check refuses.
  set("reference.write", false);
  const int before = stubCalls_;
  EXPECT_EQ(mgr.PostJSON("/api/v1/periods", Json::object()).ErrorText(), "forbidden");
  set("reference.write", true);
  EXPECT_EQ(mgr.PostJSON("/api/v1/periods", Json::object()).ErrorText(), "forbidden");
  EXPECT_EQ(stubCalls_, before);
  EXPECT_EQ(admin.PostJSON("/api/v1/periods", Json::object()).status, 200);
}

TEST_F(Routes, PermissionKeysComeFromThePiecesTheRouterMatched) {
  const std::string mgrID = AddUser("perm-pieces", "manager");
  AddUser("perm-pieces-admin", "admin");
  for (const char* key : {"employees.read", "attendance.read"}) {
    ASSERT_TRUE(pool_->Exec("INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, $2, false)", mgrID,
                            std::string(key)));
  }
  Start();
  HttpClient admin = SignedIn("perm-pieces-admin");
  HttpClient mgr = SignedIn("perm-pieces");
  const int before = stubCalls_;

  // An escaped slash inside the id: the router sends it to the stats handler
  // (as it does for the administrator), so the rule checks attendance.read.
  EXPECT_EQ(admin.Get("/api/v1/employees/x%2Fy/stats").status, 200);
  EXPECT_EQ(stubCalls_, before + 1);
  HttpResponse r = mgr.Get("/api/v1/employees/x%2Fy/stats");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.ErrorText(), "forbidden");

  // A target that is not an absolute path is refused before any routing.
  const std::string cookie = "Cookie: ks_session=" + mgr.cookies["ks_session"] + "\r\n";
  for (const char* target : {"api/v1/employees", "api/v1/employees/x/stats", "*"}) {
    r = mgr.Raw(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n");
    EXPECT_EQ(r.status, 400) << target;
  }
  // Spellings the router matches to no route reach no handler: those whose
  // first piece is a resource are still checked, the others are not found.
  const std::pair<const char*, int> others[] = {
      {"/api/v1/%65mployees", 404}, {"/api/v1//employees", 404}, {"/api/v1/employees/x//stats", 403}};
  for (const auto& [path, want] : others) EXPECT_EQ(mgr.Get(path).status, want) << path;
  EXPECT_EQ(stubCalls_, before + 1);
}

}  // namespace
}  // namespace kestrelon
