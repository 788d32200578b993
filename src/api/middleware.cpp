// The chain of the /api/v1 group: origin guard, sign-in limiter, session
// check and the permission check's slot, and the scope guard.
#include "http/middleware.h"
#include "api/respond.h"
#include "common/text.h"
#include "log/log.h"

namespace kestrelon::api {

namespace {

constexpr std::string_view kSessionCookie = "ks_session";

// Paths a user who must change the password may still use (compared exactly).
constexpr std::string_view kFirstLoginPaths[] = {"/api/v1/auth/me", "/api/v1/auth/change-password"};

}  // namespace

void Router::originGuard(http::Context& c) const {
  const std::string& m = c.Method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return c.Next();
  if (c.Header("Sec-Fetch-Site") == "cross-site") return errorJSON(c, 403, "cross-site request refused");
  const std::string_view origin = c.Header("Origin");
  if (origin.empty() || allowedOrigins.contains(origin)) return c.Next();
  errorJSON(c, 403, "cross-origin request refused");
}

http::Handler SignInLimiter(std::function<std::chrono::steady_clock::time_point()> now) {
  http::LimiterOptions o;
  o.max = 20;
  o.window = std::chrono::seconds(60);
  o.now = std::move(now);
  o.limitReached = [](http::Context& c) { errorJSON(c, 429, "too many sign-in attempts; try again shortly"); };
  return http::FixedWindowLimiter(std::move(o));
}

void Router::authMiddleware(http::Context& c) const {
  const std::string token = c.Cookie(kSessionCookie);
  if (token.empty()) return errorJSON(c, 401, "unauthorized");
  if (!validateSession) return errorJSON(c, 401, "session expired");
  Result<models::User> user = Fail(Error::Plain("session expired"));
  try {
    user = validateSession(token);
  } catch (const std::exception& e) {
    // A failure of any kind refuses the session; it never lets one through.
    user = Fail(Error::Plain(e.what()));
  }
  if (!user) return errorJSON(c, 401, "session expired");
  if (user->FirstLogin) {
    bool allowed = false;
    for (auto p : kFirstLoginPaths) allowed = allowed || c.Path() == p;
    if (!allowed) {
      Json body = Json::object();
      body["error"] = "You must change your password before continuing";
      body["code"] = "password_change_required";
      return c.JSON(403, body);
    }
  }
  c.Set("user", std::move(*user));
  c.Next();
}

void Router::checkPermission(http::Context& c) const {
  if (permissionMiddleware) return permissionMiddleware(c);
  // No permission checker plugged in: let through only what needs no key,
  // judged on the segments the router matches.
  const models::User* u = currentUser(c);
  if (u != nullptr && u->Role == "admin") return c.Next();
  const std::vector<std::string>& s = c.Segments();
  const bool underV1 = s.size() >= 3 && s[0] == "api" && s[1] == "v1";
  if (underV1 && ((s[2] == "auth" && s.size() > 3) || (s[2] == "status" && s.size() == 3))) return c.Next();
  forbidden(c);
}

http::HeaderCheck SessionCookiePresent() {
  return [](const http::Request& req) {
    auto it = req.cookies.find(std::string(kSessionCookie));
    return it != req.cookies.end() && !it->second.empty();
  };
}

bool Router::inScope(http::Context& c, std::string_view table, std::string_view id) const {
  const models::User* u = currentUser(c);
  Result<bool> ok = Fail(Error::Plain("no department-scope checker"));
  if (u != nullptr && rowScope) ok = rowScope(models::ActorOf(*u), table, id);
  if (!ok) {
    log::Plain(c.Method() + " " + c.Path() + ": " + ok.error().text());
    errorJSON(c, 500, "failed to check scope");
    return false;
  }
  if (!*ok) {
    notFound(c);
    return false;
  }
  return true;
}

}  // namespace kestrelon::api
