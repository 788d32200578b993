/*
 * Serves the sign-in routes. Each handler decodes its JSON body with a Decoder callback, calls the
 * shared Service and maps its errors to HTTP statuses, logging only the unexpected ones. Plug
 * installs the session validator on the router and registers one Handlers instance, holding the
 * service and the router, for all five routes.
 */
#include "auth/handlers.h"

#include "api/respond.h"
#include "log/log.h"
#include "models/users.h"

namespace kestrelon::auth {

namespace {

// Request bodies of the sign-in routes: JSON objects of texts (null reads as
// an empty object; a member of another type does not decode).
struct Credentials {
  std::string Username;
  std::string Password;
};
struct PasswordChange {
  std::string Current;
  std::string New;
};

void ReadCredentials(models::Decoder& d, Credentials& b) {
  d.Text("username", b.Username);
  d.Text("password", b.Password);
}

// The session cookie is HTTP-only and SameSite Lax at path "/"; it is marked secure only when a
// router is attached and asks for secure cookies.
http::Cookie SessionCookie(std::string value, Instant expires, bool secure) {
  http::Cookie k;
  k.name = std::string(kSessionCookie);
  k.value = std::move(value);
  k.path = "/";
  k.expires = expires;
  k.httpOnly = true;
  k.sameSite = "Lax";
  k.secure = secure;
  return k;
}

Json UserBody(const models::User& u) {
  Json body = Json::object();
  body["user"] = models::ToJson(u);
  return body;
}

}  // namespace

void Handlers::handleLogin(http::Context& c) const {
  auto in = api::DecodeBody<Credentials>(c, ReadCredentials, "invalid json");
  if (!in) return;
  auto res = svc->Login(in->Username, in->Password, c.ClientAddress(), c.Header("User-Agent"));
  if (!res) {
    const Error& e = res.error();
    // Only these three account errors reach the client, as 401 with their own text; any other
    // failure is logged and answered with a fixed 500 text.
    if (Is(e, ErrInvalidCredentials()) || Is(e, ErrAccountLocked()) || Is(e, ErrAccountDisabled())) {
      return api::errorJSON(c, 401, e.text());
    }
    log::Error().Err(e).Msg("login failed");
    return api::errorJSON(c, 500, "sign-in is unavailable");
  }
  c.SetCookie(SessionCookie(res->token, res->expiresAt, router != nullptr && router->secureCookies));
  c.JSON(200, UserBody(res->user));
}

void Handlers::handleLogout(http::Context& c) const {
  const std::string token = c.Cookie(kSessionCookie);
  // Without a cookie nothing is revoked, yet the reply still clears the cookie and returns 200.
  if (!token.empty()) {
    // An unknown or expired session is simply gone already.
    if (auto user = svc->ValidateSession(token)) {
      // Validation supplies the user id that Logout needs; if Logout fails, the cookie is left in
      // place and the reply is 500.
      if (auto ok = svc->Logout(token, user->ID); !ok) {
        log::Plain(c.Method() + " " + c.Path() + ": " + ok.error().text());
        return api::errorJSON(c, 500, "failed to sign out");
      }
    }
  }
  // An empty value with an expiry at time zero, long past, makes the client drop the cookie.
  c.SetCookie(SessionCookie("", Instant(std::chrono::seconds(0)), router != nullptr && router->secureCookies));
  Json body = Json::object();
  body["message"] = "logged out";
  c.JSON(200, body);
}

void Handlers::handleMe(http::Context& c) const {
  const models::User* u = api::currentUser(c);
  if (u == nullptr) return api::errorJSON(c, 401, "unauthorized");
  c.JSON(200, UserBody(*u));
}

void Handlers::handleStepUp(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // Only the password member is read here; a body that does not decode gets "password is
  // required", and so does an empty password below.
  auto in = api::DecodeBody<Credentials>(c, [](models::Decoder& d, Credentials& b) { d.Text("password", b.Password); },
                                         "password is required");
  if (!in) return;
  if (in->Password.empty()) return api::errorJSON(c, 400, "password is required");
  auto ok = svc->VerifyPassword(in->Password, api::currentUser(c)->ID);
  if (!ok) {
    if (Is(ok.error(), ErrWrongPassword())) return api::errorJSON(c, 401, "password confirmation failed");
    log::Plain(c.Method() + " " + c.Path() + ": " + ok.error().text());
    return api::errorJSON(c, 500, "password confirmation is unavailable");
  }
  // A confirmed password answers 204 with no body; a wrong password gets 401 and any other failure
  // 500.
  c.Status(204);
}

void Handlers::handleChangePassword(http::Context& c) const {
  const models::User* u = api::currentUser(c);
  if (u == nullptr) return api::errorJSON(c, 401, "unauthorized");
  auto in = api::DecodeBody<PasswordChange>(c, [](models::Decoder& d, PasswordChange& b) {
    d.Text("current_password", b.Current);
    d.Text("new_password", b.New);
  });
  if (!in) return;
  // The current session token goes to ChangePassword along with both passwords.
  auto ok = svc->ChangePassword(c.Cookie(kSessionCookie), in->Current, in->New, u->ID);
  if (!ok) {
    const Error& e = ok.error();
    if (Is(e, ErrWrongPassword())) return api::errorJSON(c, 400, "Current password is incorrect");
    // Plain-kind errors are returned as 400 with their own text; other kinds are logged and
    // answered with a fixed 500 text.
    if (e.kind() == ErrorKind::kPlain) return api::errorJSON(c, 400, e.text());
    log::Plain(c.Method() + " " + c.Path() + ": " + e.text());
    return api::errorJSON(c, 500, "the password could not be changed");
  }
  Json body = Json::object();
  body["status"] = "changed";
  c.JSON(200, body);
}

api::SessionValidator SessionValidator(std::shared_ptr<const Service> svc) {
  // The lambda holds its own shared_ptr, keeping the service alive for as long as the router keeps
  // the validator.
  return [svc = std::move(svc)](std::string_view token) { return svc->ValidateSession(token); };
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  r.validateSession = SessionValidator(svc);
  // Handlers keeps a raw pointer to r to read secureCookies, so the router must outlive every
  // route registered here.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc), &r});
  r.Handle("POST /auth/login", h, &Handlers::handleLogin);
  r.Handle("POST /auth/logout", h, &Handlers::handleLogout);
  r.Handle("GET /auth/me", h, &Handlers::handleMe);
  r.Handle("POST /auth/step-up", h, &Handlers::handleStepUp);
  r.Handle("POST /auth/change-password", h, &Handlers::handleChangePassword);
}

}  // namespace kestrelon::auth
