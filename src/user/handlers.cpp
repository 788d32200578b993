#include "user/handlers.h"

#include "api/respond.h"
#include "common/uuid.h"

namespace kestrelon::user {

namespace {

// The answer to a failed user operation. Nothing is logged: the texts of
// internal failures stay inside.
void userError(http::Context& c, const Error& e, std::string_view notFoundText = "user not found") {
  if (Is(e, ErrNotFound())) return api::errorJSON(c, 404, notFoundText);
  if (Is(e, ErrUsernameTaken()) || Is(e, ErrSelf()) || Is(e, ErrLastAdmin())) return api::errorJSON(c, 409, e.text());
  if (e.kind() == ErrorKind::kPlain) return api::errorJSON(c, 400, e.text());
  api::errorJSON(c, 500, "the request could not be completed");
}

Actor ActingAdmin(const http::Context& c) {
  const api::SessionUser* u = api::currentUser(c);
  return Actor{u->id, u->username};
}

Json Object(std::string_view key, Json value) {
  Json j = Json::object();
  j[std::string(key)] = std::move(value);
  return j;
}

// Secrets shown once must not be kept by any cache on the way.
void NoStore(http::Context& c) { c.SetHeader("Cache-Control", "no-store"); }

}  // namespace

void Handlers::handleListUsers(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  ListFilter f{c.Query("search"), c.Query("role"), c.Query("status")};
  auto views = svc->List(f);
  if (!views) return userError(c, views.error());
  Json out = Json::array();
  for (const auto& v : *views) out.push_back(ToJson(v));
  c.JSON(200, out);
}

void Handlers::handleCreateUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto body = c.BodyJSON();
  std::optional<Input> in = body ? DecodeInput(*body) : std::nullopt;
  if (!in) return api::errorJSON(c, 400, "invalid request body");
  auto created = svc->Create(ActingAdmin(c), std::move(*in));
  if (!created) return userError(c, created.error());
  Json out = Json::object();
  out["user"] = ToJson(created->view);
  out["temporary_password"] = created->temporaryPassword;
  NoStore(c);
  c.JSON(200, out);
}

void Handlers::handleGetUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto v = svc->Get(*id);
  if (!v) return userError(c, v.error());
  c.JSON(200, ToJson(*v));
}

void Handlers::handleUpdateUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto body = c.BodyJSON();
  std::optional<Input> in = body ? DecodeInput(*body) : std::nullopt;
  if (!in) return api::errorJSON(c, 400, "invalid request body");
  auto v = svc->Update(ActingAdmin(c), *id, std::move(*in));
  if (!v) return userError(c, v.error());
  c.JSON(200, ToJson(*v));
}

void Handlers::handleSetUserStatus(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto body = c.BodyJSON();
  std::string status;
  if (!body || !(body->is_object() || body->is_null())) return api::errorJSON(c, 400, "invalid request body");
  if (const Json* s = body->is_object() ? FindMember(*body, "status") : nullptr; s != nullptr && !s->is_null()) {
    if (!s->is_string()) return api::errorJSON(c, 400, "invalid request body");
    status = s->get<std::string>();
  }
  auto st = svc->SetStatus(ActingAdmin(c), *id, status);
  if (!st) return userError(c, st.error());
  c.JSON(200, Object("status", *st));
}

void Handlers::handleResetPassword(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto pw = svc->ResetPassword(ActingAdmin(c), *id);
  if (!pw) return userError(c, pw.error());
  NoStore(c);
  c.JSON(200, Object("temporary_password", *pw));
}

void Handlers::handleUnlockUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  if (auto ok = svc->Unlock(ActingAdmin(c), *id); !ok) return userError(c, ok.error());
  c.JSON(200, Object("status", "unlocked"));
}

void Handlers::handleRevokeSessions(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  if (auto ok = svc->RevokeSessions(ActingAdmin(c), *id); !ok) return userError(c, ok.error());
  c.JSON(200, Object("status", "signed out everywhere"));
}

void Handlers::handleGetPermissions(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = ParseUUID(c.Param("id"));
  if (!id) return api::errorJSON(c, 400, "invalid user id");
  auto p = svc->GetPermissions(*id);
  if (!p) return userError(c, p.error(), "not found");
  Json perms = Json::object();
  for (const auto& [key, allowed] : p->Allowed) perms[key] = allowed;  // std::map: sorted keys
  Json out = Json::object();
  out["role"] = p->Role;
  out["permissions"] = std::move(perms);
  c.JSON(200, out);
}

void Handlers::handleSetPermissions(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = ParseUUID(c.Param("id"));
  if (!id) return api::errorJSON(c, 400, "invalid user id");
  auto body = c.BodyJSON();
  const Json* perms = (body && body->is_object()) ? FindMember(*body, "permissions") : nullptr;
  if (perms == nullptr || !perms->is_object()) return api::errorJSON(c, 400, "permissions are required");
  std::map<std::string, bool> given;
  for (auto it = perms->begin(); it != perms->end(); ++it) {
    if (!it.value().is_boolean()) return api::errorJSON(c, 400, "permissions are required");
    given[it.key()] = it.value().get<bool>();
  }
  if (auto ok = svc->SetPermissions(ActingAdmin(c), *id, given); !ok) return userError(c, ok.error(), "not found");
  c.JSON(200, Object("status", "updated"));
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<Handlers>(Handlers{std::move(svc)});
  const auto bind = [h](void (Handlers::*m)(http::Context&) const) {
    return http::Handler([h, m](http::Context& c) { ((*h).*m)(c); });
  };
  r.handlers["GET /users"] = bind(&Handlers::handleListUsers);
  r.handlers["POST /users"] = bind(&Handlers::handleCreateUser);
  r.handlers["GET /users/:id"] = bind(&Handlers::handleGetUser);
  r.handlers["PUT /users/:id"] = bind(&Handlers::handleUpdateUser);
  r.handlers["PUT /users/:id/status"] = bind(&Handlers::handleSetUserStatus);
  r.handlers["POST /users/:id/reset-password"] = bind(&Handlers::handleResetPassword);
  r.handlers["POST /users/:id/unlock"] = bind(&Handlers::handleUnlockUser);
  r.handlers["POST /users/:id/revoke-sessions"] = bind(&Handlers::handleRevokeSessions);
  r.handlers["GET /users/:id/permissions"] = bind(&Handlers::handleGetPermissions);
  r.handlers["PUT /users/:id/permissions"] = bind(&Handlers::handleSetPermissions);
}

}  // namespace kestrelon::user
