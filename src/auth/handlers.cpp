#include "auth/handlers.h"

#include "api/respond.h"
#include "log/log.h"
#include "models/users.h"

namespace kestrelon::auth {

namespace {

// The members of a JSON object body, all texts. A body that is not an object
// (null counts as an empty one) or a member of another type does not decode.
std::optional<std::vector<std::string>> DecodeTexts(const http::Context& c,
                                                    std::initializer_list<std::string_view> keys) {
  auto body = c.BodyJSON();
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view key : keys) {
    const Json* v = body->is_object() ? FindMember(*body, key) : nullptr;
    if (v == nullptr || v->is_null()) {
      out.emplace_back();
    } else if (v->is_string()) {
      out.push_back(v->get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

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
  auto in = DecodeTexts(c, {"username", "password"});
  if (!in) return api::errorJSON(c, 400, "invalid json");
  auto res = svc->Login((*in)[0], (*in)[1], c.ClientAddress(), c.Header("User-Agent"));
  if (!res) {
    const Error& e = res.error();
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
  if (!token.empty()) {
    // An unknown or expired session is simply gone already.
    if (auto user = svc->ValidateSession(token)) {
      if (auto ok = svc->Logout(token, user->ID); !ok) {
        log::Plain(c.Method() + " " + c.Path() + ": " + ok.error().text());
        return api::errorJSON(c, 500, "failed to sign out");
      }
    }
  }
  c.SetCookie(SessionCookie("", Instant(std::chrono::seconds(0)), router != nullptr && router->secureCookies));
  Json body = Json::object();
  body["message"] = "logged out";
  c.JSON(200, body);
}

void Handlers::handleMe(http::Context& c) const {
  const api::SessionUser* u = api::currentUser(c);
  if (u == nullptr) return api::errorJSON(c, 401, "unauthorized");
  if (const auto* rec = std::any_cast<models::User>(&u->record)) return c.JSON(200, UserBody(*rec));
  // A session user filled by another validator: answer what it carries.
  models::User m;
  m.ID = u->id;
  m.Username = u->username;
  m.Role = u->role;
  m.Status = u->status;
  m.FirstLogin = u->firstLogin;
  c.JSON(200, UserBody(m));
}

void Handlers::handleStepUp(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto in = DecodeTexts(c, {"password"});
  if (!in || (*in)[0].empty()) return api::errorJSON(c, 400, "password is required");
  auto ok = svc->VerifyPassword((*in)[0], api::currentUser(c)->id);
  if (!ok) {
    if (Is(ok.error(), ErrWrongPassword())) return api::errorJSON(c, 401, "password confirmation failed");
    log::Plain(c.Method() + " " + c.Path() + ": " + ok.error().text());
    return api::errorJSON(c, 500, "password confirmation is unavailable");
  }
  c.Status(204);
}

void Handlers::handleChangePassword(http::Context& c) const {
  const api::SessionUser* u = api::currentUser(c);
  if (u == nullptr) return api::errorJSON(c, 401, "unauthorized");
  auto in = DecodeTexts(c, {"current_password", "new_password"});
  if (!in) return api::errorJSON(c, 400, "invalid request body");
  auto ok = svc->ChangePassword(c.Cookie(kSessionCookie), (*in)[0], (*in)[1], u->id);
  if (!ok) {
    const Error& e = ok.error();
    if (Is(e, ErrWrongPassword())) return api::errorJSON(c, 400, "Current password is incorrect");
    if (e.kind() == ErrorKind::kPlain) return api::errorJSON(c, 400, e.text());
    log::Plain(c.Method() + " " + c.Path() + ": " + e.text());
    return api::errorJSON(c, 500, "the password could not be changed");
  }
  Json body = Json::object();
  body["status"] = "changed";
  c.JSON(200, body);
}

api::SessionValidator SessionValidator(std::shared_ptr<const Service> svc) {
  return [svc = std::move(svc)](std::string_view token) -> Result<api::SessionUser> {
    auto u = svc->ValidateSession(token);
    if (!u) return Fail(u.error());
    api::SessionUser s;
    s.id = u->ID;
    s.username = u->Username;
    s.role = u->Role;
    s.status = u->Status;
    s.firstLogin = u->FirstLogin;
    s.record = std::move(*u);
    return s;
  };
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  r.validateSession = SessionValidator(svc);
  auto h = std::make_shared<Handlers>(Handlers{svc, &r});
  const auto bind = [h](void (Handlers::*m)(http::Context&) const) {
    return http::Handler([h, m](http::Context& c) { ((*h).*m)(c); });
  };
  r.handlers["POST /auth/login"] = bind(&Handlers::handleLogin);
  r.handlers["POST /auth/logout"] = bind(&Handlers::handleLogout);
  r.handlers["GET /auth/me"] = bind(&Handlers::handleMe);
  r.handlers["POST /auth/step-up"] = bind(&Handlers::handleStepUp);
  r.handlers["POST /auth/change-password"] = bind(&Handlers::handleChangePassword);
}

}  // namespace kestrelon::auth
