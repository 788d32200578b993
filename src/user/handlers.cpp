/*
 * Connects the ten "/users" routes to the user Service. Each handler first checks the caller with
 * api::adminOnly, then reads the path id or the body, calls one Service method, and either sends
 * the failure through one of two ErrorMaps or writes the JSON answer. Plug builds a single
 * Handlers object that holds the service and registers each member function with the router, so
 * all routes share one service pointer. Answers that carry a temporary password are marked
 * no-store before they are written.
 */
#include "user/handlers.h"

#include "api/respond.h"

namespace kestrelon::user {

namespace {

// The answers to failed user operations. Internal failures are answered with
// a fixed sentence and nothing else is logged.
constexpr api::ErrorMap::Options kQuiet{"the request could not be completed", false};
// Maps the four user sentinels to HTTP statuses. ErrNotFound is the only entry that carries its
// own sentence here; the three 409 entries give none.
const api::ErrorMap kUserErrors({{&ErrNotFound(), 404, "user not found"},
                                 {&ErrUsernameTaken(), 409},
                                 {&ErrSelf(), 409},
                                 {&ErrLastAdmin(), 409}},
                                kQuiet);
// The permission routes answer a missing user with "not found".
const api::ErrorMap kPermissionErrors({{&ErrNotFound(), 404, "not found"},
                                       {&ErrUsernameTaken(), 409},
                                       {&ErrSelf(), 409},
                                       {&ErrLastAdmin(), 409}},
                                      kQuiet);

// The body of PUT /users/:id/status.
struct StatusBody {
  // Filled from the "status" member by the decoder lambda in handleSetUserStatus. Only
  // Service::SetStatus checks its value, accepting active or disabled.
  std::string Status;
};

// Builds a one-member object such as {"status": "unlocked"} for the short answers below.
Json Object(std::string_view key, Json value) {
  Json j = Json::object();
  j[std::string(key)] = std::move(value);
  return j;
}

// Secrets shown once must not be kept by any cache on the way.
void NoStore(http::Context& c) { c.SetHeader("Cache-Control", "no-store"); }

}  // namespace

// The query values go to the service as read. The service treats an empty role, status or search
// as no filter, and it trims only the search.
void Handlers::handleListUsers(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  ListFilter f{c.Query("search"), c.Query("role"), c.Query("status")};
  auto views = svc->List(f);
  if (!views) return kUserErrors.Respond(c, views.error());
  Json out = Json::array();
  for (const auto& v : *views) out.push_back(ToJson(v));
  c.JSON(200, out);
}

// The temporary password appears only in this answer, next to the stored view. NoStore is set
// before the JSON is written so the header goes out with it.
void Handlers::handleCreateUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto in = api::DecodeBody<Input>(c);
  if (!in) return;
  auto created = svc->Create(api::currentActor(c), std::move(*in));
  if (!created) return kUserErrors.Respond(c, created.error());
  Json out = Json::object();
  out["user"] = ToJson(created->view);
  out["temporary_password"] = created->temporaryPassword;
  NoStore(c);
  c.JSON(200, out);
}

// Service::Get also answers ErrNotFound for an id that is not a UUID, so such an id gets the same
// 404 as an absent user.
void Handlers::handleGetUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto v = svc->Get(*id);
  if (!v) return kUserErrors.Respond(c, v.error());
  c.JSON(200, ToJson(*v));
}

// Uses the same Input body as create. Update validates it without the username, and its UPDATE
// statement never sets username, so a username in the body cannot rename the account.
void Handlers::handleUpdateUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto in = api::DecodeBody<Input>(c);
  if (!in) return;
  auto v = svc->Update(api::currentActor(c), *id, std::move(*in));
  if (!v) return kUserErrors.Respond(c, v.error());
  c.JSON(200, ToJson(*v));
}

void Handlers::handleSetUserStatus(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  // Only "status" is decoded. Any value other than active or disabled is refused by the service
  // with a plain error.
  auto body = api::DecodeBody<StatusBody>(c, [](models::Decoder& d, StatusBody& b) { d.Text("status", b.Status); });
  if (!body) return;
  auto st = svc->SetStatus(api::currentActor(c), *id, body->Status);
  if (!st) return kUserErrors.Respond(c, st.error());
  // Answers the status the service returned, which is the one requested, as {"status":
  // "disabled"}.
  c.JSON(200, Object("status", *st));
}

// A reset of one's own password is refused as ErrSelf. A new password is answered once and marked
// no-store.
void Handlers::handleResetPassword(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto pw = svc->ResetPassword(api::currentActor(c), *id);
  if (!pw) return kUserErrors.Respond(c, pw.error());
  NoStore(c);
  c.JSON(200, Object("temporary_password", *pw));
}

void Handlers::handleUnlockUser(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  if (auto ok = svc->Unlock(api::currentActor(c), *id); !ok) return kUserErrors.Respond(c, ok.error());
  c.JSON(200, Object("status", "unlocked"));
}

void Handlers::handleRevokeSessions(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  if (auto ok = svc->RevokeSessions(api::currentActor(c), *id); !ok) return kUserErrors.Respond(c, ok.error());
  c.JSON(200, Object("status", "signed out everywhere"));
}

// Unlike the other id routes, the id is read with pathUUID and its own "invalid user id" sentence.
// Errors go through kPermissionErrors, so a missing user is answered "not found".
void Handlers::handleGetPermissions(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::pathUUID(c, "id", "invalid user id");
  if (!id) return;
  auto p = svc->GetPermissions(*id);
  if (!p) return kPermissionErrors.Respond(c, p.error());
  Json perms = Json::object();
  for (const auto& [key, allowed] : p->Allowed) perms[key] = allowed;  // std::map: sorted keys
  Json out = Json::object();
  out["role"] = p->Role;
  out["permissions"] = std::move(perms);
  c.JSON(200, out);
}

void Handlers::handleSetPermissions(http::Context& c) const {
  if (!api::adminOnly(c)) return;
  auto id = api::pathUUID(c, "id", "invalid user id");
  if (!id) return;
  auto body = c.BodyJSON();
  // The body must be an object whose "permissions" member is itself an object; anything else gets
  // the same 400.
  const Json* perms = (body && body->is_object()) ? FindMember(*body, "permissions") : nullptr;
  if (perms == nullptr || !perms->is_object()) return api::errorJSON(c, 400, "permissions are required");
  std::map<std::string, bool> given;
  // A single non-boolean value rejects the whole body before the service is called, so no override
  // is written. The service checks unknown keys.
  for (auto it = perms->begin(); it != perms->end(); ++it) {
    if (!it.value().is_boolean()) return api::errorJSON(c, 400, "permissions are required");
    given[it.key()] = it.value().get<bool>();
  }
  if (auto ok = svc->SetPermissions(api::currentActor(c), *id, given); !ok) return kPermissionErrors.Respond(c, ok.error());
  c.JSON(200, Object("status", "updated"));
}

// Every route is bound to the one shared Handlers object, and through it to the same service.
void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /users", h, &Handlers::handleListUsers);
  r.Handle("POST /users", h, &Handlers::handleCreateUser);
  r.Handle("GET /users/:id", h, &Handlers::handleGetUser);
  r.Handle("PUT /users/:id", h, &Handlers::handleUpdateUser);
  r.Handle("PUT /users/:id/status", h, &Handlers::handleSetUserStatus);
  r.Handle("POST /users/:id/reset-password", h, &Handlers::handleResetPassword);
  r.Handle("POST /users/:id/unlock", h, &Handlers::handleUnlockUser);
  r.Handle("POST /users/:id/revoke-sessions", h, &Handlers::handleRevokeSessions);
  r.Handle("GET /users/:id/permissions", h, &Handlers::handleGetPermissions);
  r.Handle("PUT /users/:id/permissions", h, &Handlers::handleSetPermissions);
}

}  // namespace kestrelon::user
