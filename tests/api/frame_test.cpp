// The API frame's chain over real HTTP with stand-in session validation and
// handlers: origin guard, sign-in limit, session check, first-login gate,
// permission slot, responders and guards. No database: the pool points at a
// port where nothing listens.
#include <gtest/gtest.h>

#include <mutex>

#include "api/paged.h"
#include "api/respond.h"
#include "api/router.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/db.h"
#include "http/middleware.h"
#include "http/testserver.h"
#include "log/log.h"

namespace kestrelon::api {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::HttpResponse;

// Listed both in router_.allowedOrigins and in the CORS options.
constexpr char kAllowed[] = "http://localhost:3000";

// Each call makes a fresh ID. Username is the role plus "1", which is why "manager1" appears
// later.
models::User User(std::string role, bool firstLogin = false) {
  models::User u;
  u.ID = NewUUID();
  u.Username = role + "1";
  u.Role = role;
  u.Status = "active";
  u.FirstLogin = firstLogin;
  return u;
}

// Answers {"route": name, "user": the acting user's name or null}.
http::Handler Echo(std::string name) {
  // currentUser is null on routes that run before the session check, such as sign-in.
  return [name](http::Context& c) {
    const models::User* u = currentUser(c);
    c.JSON(200, Json{{"route", name}, {"user", u ? Json(u->Username) : Json(nullptr)}});
  };
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening succeeds even though nothing listens, as the assertion requires. Readiness then
    // reports the database as unavailable.
    auto pool = db::Pool::Open("host=127.0.0.1 port=1 dbname=none", db::PoolOptions{}, std::chrono::seconds(2));
    ASSERT_TRUE(pool);
    router_.pool = *pool;
    // Compared exactly: the test shows an origin differing only in letter case is refused.
    router_.allowedOrigins = {kAllowed, "http://127.0.0.1:3000"};
    // Any result other than the three valid tokens ends in 401 "session expired", including a
    // database failure or a thrown exception.
    router_.validateSession = [](std::string_view token) -> Result<models::User> {
      if (token == "admin-token") return User("admin");
      if (token == "manager-token") return User("manager");
      if (token == "first-token") return User("admin", true);
      if (token == "broken-token") return Fail(Error::Database("connection reset", "08006"));
      if (token == "throwing-token") throw std::runtime_error("pool closed");
      return Fail(Error::Plain("session expired"));
    };
    for (const char* key : {"POST /auth/login", "POST /auth/logout", "GET /auth/me", "POST /auth/change-password",
                            "GET /audit/facets", "GET /audit/:id", "GET /users"}) {
      router_.Handle(key, Echo(key));
    }
    // Only attendance_days is answered. Any other table returns an error, which inScope turns into
    // 500 "failed to check scope". An id other than "in-scope" gives 404.
    router_.rowScope = [](const models::Actor&, std::string_view table, std::string_view id) -> Result<bool> {
      if (table != "attendance_days") return Fail(Error::Plain("table " + Quote(table) + " is not scope-checked"));
      return id == "in-scope";
    };

    // Recover comes first, so a throw from any later step becomes a plain 500 "Internal Server
    // Error". The access log sink discards its lines.
    app_.Use(http::Recover());
    app_.Use(http::AccessLog([](std::string_view) {}));
    http::CorsOptions cors;
    cors.allowOrigins = std::string(kAllowed) + ",http://127.0.0.1:3000";
    cors.allowCredentials = true;
    app_.Use(*http::Cors(cors));
    // Registered after the global middleware, so the API chain runs inside Recover, logging and
    // CORS.
    ASSERT_TRUE(RegisterRoutes(app_, router_));

    // Routes for the guards and responders, behind the whole chain.
    http::Group t = app_.MakeGroup("/api/v1/t");
    // requireAdmin writes the 403 response itself and returns false, so the handler only has to
    // return.
    t.Get("/admin", [](http::Context& c) {
      if (!requireAdmin(c)) return;
      c.JSON(200, Json{{"ok", true}});
    });
    // userID answers 400 "invalid id" for a non-UUID. For a valid one it yields the lower-case
    // form.
    t.Get("/users/:id", [](http::Context& c) {
      if (!adminOnly(c)) return;
      auto id = userID(c);
      if (!id) return;
      c.JSON(200, Json{{"id", *id}});
    });
    // Captures this so it can reach the fixture's router_ and its rowScope.
    t.Get("/days/:table/:id", [this](http::Context& c) {
      if (!router_.inScope(c, c.Param("table"), c.Param("id"))) return;
      c.JSON(200, Json{{"ok", true}});
    });
    t.Get("/error/:kind", [](http::Context& c) {
      const std::string kind = c.Param("kind");
      const Error db = Error::Database("duplicate key value violates unique constraint", "23505");
      if (kind == "plain") return clientError(c, Error::Plain("Name is required"));
      if (kind == "sentinel") return clientError(c, Error::Sentinel("user not found"));
      if (kind == "database") return clientError(c, db);
      if (kind == "wrapped-database") return clientError(c, Error::Wrap("failed to create department: ", db));
      if (kind == "wrapped-plain") return clientError(c, Error::Wrap("step: ", Error::Plain("inner")));
      if (kind == "norows") return clientError(c, Error::NoRows());
      // Any other kind throws, which reaches Recover. The detail in the message never reaches the
      // body.
      throw std::runtime_error("secret detail of kind " + kind);
    });

    server_ = std::make_unique<testing::TestServer>(app_);
  }

  // An empty token sends no ks_session cookie at all.
  HttpClient Client(std::string token = "") {
    HttpClient c = server_->Client();
    if (!token.empty()) c.cookies["ks_session"] = token;
    return c;
  }

  Router router_;
  http::App app_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(FrameTest, HealthAndReadinessWithoutADatabase) {
  HttpClient c = Client();
  HttpResponse r = c.Get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // Even the health check carries the Server header.
  EXPECT_EQ(r.Header("Server"), "Kestrelon");
  r = c.Get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"error","error":"database unavailable"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

TEST_F(FrameTest, OriginGuard) {
  struct Case {
    std::string name, method, path;
    HeaderList headers;
    int status;
    std::string error;  // empty: reached the login stand-in (or the next step)
  };
  // A cross-site fetch is refused even with an allowed Origin. A same-origin fetch is refused if
  // Origin is foreign. GET and same-site requests pass on to the session check and get 401 there.
  const std::vector<Case> cases = {
      {"cross-site with an allowed origin",
       "POST",
       "/api/v1/auth/login",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", kAllowed}},
       403,
       "cross-site request refused"},
      {"same-origin with a foreign origin",
       "POST",
       "/api/v1/auth/login",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       403,
       "cross-origin request refused"},
      {"origin differing in letter case",
       "POST",
       "/api/v1/auth/login",
       {{"Origin", "http://LOCALHOST:3000"}},
       403,
       "cross-origin request refused"},
      {"allowed origin", "POST", "/api/v1/auth/login", {{"Origin", kAllowed}}, 200, ""},
      {"no browser headers", "POST", "/api/v1/auth/login", {}, 200, ""},
      {"empty origin", "POST", "/api/v1/auth/logout", {{"Origin", ""}}, 200, ""},
      {"sign-out from a foreign page",
       "POST",
       "/api/v1/auth/logout",
       {{"Origin", "http://evil.example"}},
       403,
       "cross-origin request refused"},
      {"refused before the session check",
       "DELETE",
       "/api/v1/holidays/x",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "cross-site request refused"},
      {"GET passes untouched", "GET", "/api/v1/status", {{"Sec-Fetch-Site", "cross-site"}}, 401, "unauthorized"},
      {"same-site is not cross-site", "PUT", "/api/v1/users/x", {{"Sec-Fetch-Site", "same-site"}}, 401, "unauthorized"},
  };
  for (const auto& tc : cases) {
    HttpClient c = Client();
    HttpResponse r = c.Do(tc.method, tc.path, "{}", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.ErrorText(), tc.error) << tc.name << ": " << r.body;
  }
}

// Under /api/v1 the session is checked before the route lookup, so an unknown path without a
// session gets 401. With a valid session it gets a plain 404. Matching ignores letter case and a
// trailing slash.
TEST_F(FrameTest, SessionCheckComesBeforeRouting) {
  struct Case {
    std::string name, token, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no cookie, unknown path", "", "/api/v1/no-such-thing", 401, R"({"error":"unauthorized"})"},
      {"bad cookie, unknown path", "nope", "/api/v1/no-such-thing", 401, R"({"error":"session expired"})"},
      {"validator failure", "broken-token", "/api/v1/status", 401, R"({"error":"session expired"})"},
      {"validator exception", "throwing-token", "/api/v1/status", 401, R"({"error":"session expired"})"},
      {"valid session, unknown path", "admin-token", "/api/v1/no-such-thing", 404, "Not Found"},
      {"unknown path outside the group", "", "/nowhere", 404, "Not Found"},
      {"status", "manager-token", "/api/v1/status", 200,
       R"({"status":"ok","app":"Brindlemar Kestrelon","version":"0.1.0"})"},
      {"status, capitals and trailing slash", "admin-token", "/API/V1/Status/", 200,
       R"({"status":"ok","app":"Brindlemar Kestrelon","version":"0.1.0"})"},
  };
  for (const auto& tc : cases) {
    HttpClient c = Client(tc.token);
    HttpResponse r = c.Get(tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
  }
}

TEST_F(FrameTest, FirstLoginGate) {
  const std::string gate =
      R"({"error":"You must change your password before continuing","code":"password_change_required"})";
  struct Case {
    std::string method, path;
    int status;
  };
  // Only the exact paths for /auth/me and /auth/change-password pass the gate. Logout is reached
  // because it is registered before the check. An unknown path gets 403 rather than 404.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/auth/me", 200},      {"POST", "/api/v1/auth/change-password", 200},
      {"POST", "/api/v1/auth/logout", 200},  // registered before the check
      {"GET", "/api/v1/status", 403},       {"GET", "/api/v1/users", 403},
      {"GET", "/api/v1/auth/me/", 403},  // the allowed paths are compared exactly
      {"GET", "/api/v1/Auth/Me", 403},      {"GET", "/api/v1/no-such-thing", 403},
  };
  for (const auto& tc : cases) {
    HttpClient c = Client("first-token");
    HttpResponse r = c.Do(tc.method, tc.path, tc.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path;
    if (tc.status == 403) {
      EXPECT_EQ(r.body, gate) << tc.path;
    }
  }
}

// Twenty attempts pass whatever the credentials, and the twenty-first from the same client is
// refused.
TEST_F(FrameTest, SignInLimitCountsEveryAttemptPerAddress) {
  HttpClient c = Client();
  for (int i = 0; i < 20; ++i) {
    HttpResponse r = c.PostJSON("/api/v1/auth/login", Json{{"username", "x"}, {"password", "y"}});
    ASSERT_EQ(r.status, 200) << "attempt " << i + 1;
  }
  HttpResponse r = c.PostJSON("/api/v1/auth/login", Json{{"username", "admin"}, {"password", "right"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"too many sign-in attempts; try again shortly"})");
  // Only the sign-in route is limited.
  EXPECT_EQ(c.Post("/api/v1/auth/logout").status, 200);
  // A GET to the sign-in path is not the sign-in route.
  EXPECT_EQ(Client().Get("/api/v1/auth/login").status, 401);
  // With a session the sign-in path is found but has no GET, hence 405. Without a session, the 401
  // comes first.
  EXPECT_EQ(Client("admin-token").Get("/api/v1/auth/login").status, 405);
}

TEST_F(FrameTest, RegistrationOrderDecidesBetweenLiteralAndParameter) {
  HttpClient c = Client("admin-token");
  // facets is registered before :id, so the literal path wins.
  EXPECT_EQ(c.Get("/api/v1/audit/facets").JSON()["route"], "GET /audit/facets");
  EXPECT_EQ(c.Get("/api/v1/audit/0b4f").JSON()["route"], "GET /audit/:id");
}

TEST_F(FrameTest, RouteTableShape) {
  const auto& table = RouteTable();
  // 124 routes, ordered by non-decreasing row, each method and path pair unique, with exactly two
  // on row 1.
  EXPECT_EQ(table.size(), 124u);
  int previous = 0;
  std::set<std::string> seen;
  for (const auto& r : table) {
    EXPECT_GE(r.row, previous) << r.path;
    previous = r.row;
    EXPECT_TRUE(seen.insert(std::string(r.method) + " " + std::string(r.path)).second) << r.path;
  }
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const RouteSpec& r) { return r.row == 1; }), 2);
}

TEST_F(FrameTest, PermissionSlotFailsClosedUntilPluggedIn) {
  // Nothing plugged in: managers reach only paths that need no key.
  EXPECT_EQ(Client("manager-token").Get("/api/v1/users").status, 403);
  // /auth/me needs no permission key, so a manager still reaches it.
  EXPECT_EQ(Client("manager-token").Get("/api/v1/auth/me").status, 200);
  // Admins pass even without a permission middleware plugged in.
  EXPECT_EQ(Client("admin-token").Get("/api/v1/users").status, 200);
}

TEST_F(FrameTest, PermissionMiddlewareRunsAfterTheSessionCheck) {
  // A fresh app whose Router has a permission middleware plugged in.
  Router r = router_;
  std::vector<std::string> seen;
  // The middleware may run on server threads, so the recorded names are guarded.
  std::mutex mu;
  r.permissionMiddleware = [&](http::Context& c) {
    const models::User* u = currentUser(c);
    {
      std::lock_guard lock(mu);
      seen.push_back(u ? u->Username : "none");
    }
    // Refuses any path ending in /users and lets everything else continue down the chain.
    if (c.Path().ends_with("/users")) return forbidden(c);
    c.Next();
  };
  http::App app;
  ASSERT_TRUE(RegisterRoutes(app, r));
  testing::TestServer server(app);
  HttpClient c = server.Client();
  c.cookies["ks_session"] = "manager-token";
  EXPECT_EQ(c.Get("/api/v1/users").body, R"({"error":"forbidden"})");
  EXPECT_EQ(c.Get("/api/v1/audit/facets").status, 200);
  EXPECT_EQ(c.PostJSON("/api/v1/auth/login", Json::object()).status, 200);  // before the checks
  // Two entries only: the sign-in request never reached the middleware.
  EXPECT_EQ(seen, (std::vector<std::string>{"manager1", "manager1"}));
}

TEST_F(FrameTest, Guards) {
  // Upper-case input is accepted and echoed back in lower case.
  const std::string upper = "0B4F5A9C-1D2E-4F60-8A7B-9C0D1E2F3A4B";
  struct Case {
    std::string token, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"manager-token", "/api/v1/t/admin", 403, R"({"error":"forbidden"})"},
      {"admin-token", "/api/v1/t/admin", 200, R"({"ok":true})"},
      {"manager-token", "/api/v1/t/users/" + upper, 403, R"({"error":"forbidden"})"},
      {"admin-token", "/api/v1/t/users/not-a-uuid", 400, R"({"error":"invalid id"})"},
      {"admin-token", "/api/v1/t/users/" + upper, 200, R"({"id":"0b4f5a9c-1d2e-4f60-8a7b-9c0d1e2f3a4b"})"},
      {"admin-token", "/api/v1/t/days/attendance_days/in-scope", 200, R"({"ok":true})"},
      {"admin-token", "/api/v1/t/days/attendance_days/elsewhere", 404, R"({"error":"not found"})"},
      {"admin-token", "/api/v1/t/days/employees/x", 500, R"({"error":"failed to check scope"})"},
  };
  for (const auto& tc : cases) {
    HttpResponse r = Client(tc.token).Get(tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.path;
  }
}

TEST_F(FrameTest, ClientErrorClassification) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Captures log lines under a lock because handlers run on server threads.
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  const std::string fixed = R"({"error":"something went wrong; please try again"})";
  struct Case {
    std::string kind;
    int status;
    std::string body;
  };
  // Plain and sentinel errors show their text with 400. Database, wrapped or no-rows errors give
  // the fixed 500. A throw gives Recover's plain-text body.
  const std::vector<Case> cases = {
      {"plain", 400, R"({"error":"Name is required"})"},
      {"sentinel", 400, R"({"error":"user not found"})"},
      {"database", 500, fixed},
      {"wrapped-database", 500, fixed},
      {"wrapped-plain", 500, fixed},
      {"norows", 500, fixed},
      {"throw", 500, "Internal Server Error"},
  };
  for (const auto& tc : cases) {
    HttpResponse r = Client("admin-token").Get("/api/v1/t/error/" + tc.kind);
    EXPECT_EQ(r.status, tc.status) << tc.kind;
    EXPECT_EQ(r.body, tc.body) << tc.kind;
  }
  // The sink is cleared before reading, so later logging cannot touch the local vector.
  log::SetSink(nullptr);
  // serverError writes "METHOD PATH: error" as a plain line with the local
  // date and time in front.
  bool found = false;
  for (const auto& l : lines) {
    if (l.ends_with("GET /api/v1/t/error/wrapped-database: failed to create department: duplicate key value "
                    "violates unique constraint")) {
      found = true;
      // The fifth character is the slash after a four-digit year.
      EXPECT_EQ(l[4], '/') << l;
    }
    // Validation errors go only to the client, never to the log.
    EXPECT_EQ(l.find("Name is required"), std::string::npos) << "a validation error is not logged";
  }
  EXPECT_TRUE(found);
}

TEST_F(FrameTest, CrossOriginResourceSharing) {
  HttpResponse r = Client().Do("OPTIONS", "/api/v1/auth/login", "",
                               {{"Origin", kAllowed}, {"Access-Control-Request-Method", "POST"}});
  // A preflight from an allowed origin gets 204, with credentials allowed.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), kAllowed);
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  r = Client().Get("/healthz", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 200);
  // A foreign origin still gets its response, but without an Allow-Origin header.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

}  // namespace
}  // namespace kestrelon::api
