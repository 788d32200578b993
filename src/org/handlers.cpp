/*
 * Serves the department and position routes over http::Context. Each change handler checks admin
 * rights, reads the path id and then the body, calls the Service with the current actor and
 * answers 200 with the stored record as JSON. A handler returns as soon as a helper yields an
 * empty optional or false, leaving the response to that helper. Service errors are answered
 * through kErrors. Plug builds one Handlers holding the service and registers it for all eight
 * routes.
 */
#include "org/handlers.h"

#include "api/respond.h"
#include "log/log.h"

namespace kestrelon::org {

namespace {

// Plain validation errors answer 400 with their sentence; everything else,
// an id that matches no row included, is an internal failure.
const api::ErrorMap kErrors{};

constexpr std::string_view kInvalidDepartmentID = "invalid department id";
constexpr std::string_view kInvalidPositionID = "invalid position id";

// code and name are passed on untrimmed: Create stores them as given, and Update normalises them
// itself.
std::optional<DepartmentInput> DecodeDepartment(http::Context& c) {
  return api::DecodeBody<DepartmentInput>(c, [](models::Decoder& d, DepartmentInput& b) {
    d.Text("code", b.Code);
    d.Text("name", b.Name);
    d.Uuid("parent_id", b.ParentID);
  });
}

std::optional<PositionInput> DecodePosition(http::Context& c) {
  return api::DecodeBody<PositionInput>(c, [](models::Decoder& d, PositionInput& b) {
    d.Text("code", b.Code);
    d.Text("name", b.Name);
    d.Uuid("department_id", b.DepartmentID);
  });
}

// {"is_active"}: a missing member counts as false.
std::optional<bool> DecodeActive(http::Context& c) {
  return api::DecodeBody<bool>(c, [](models::Decoder& d, bool& active) { d.Bool("is_active", active); });
}

// The active-status routes answer with this fixed body instead of a record, because the service
// returns only a Status.
void StatusOK(http::Context& c) { c.JSON(200, Json{{"status", "ok"}}); }

}  // namespace

// The scope is resolved first. A failure there is logged with method and path and answered 500
// directly, not through kErrors.
void Handlers::handleListDepartments(http::Context& c) const {
  auto scope = svc->DepartmentScope(api::currentActor(c));
  if (!scope) {
    log::Plain(c.Method() + " " + c.Path() + ": " + scope.error().text());
    return api::errorJSON(c, 500, "failed to resolve department scope");
  }
  auto list = svc->ListDepartments(*scope);
  if (!list) return kErrors.Respond(c, list.error());
  // The converted list goes through ListOrNull before it is sent.
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

void Handlers::handleCreateDepartment(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto in = DecodeDepartment(c);
  if (!in) return;
  auto d = svc->CreateDepartment(api::currentActor(c), *in);
  if (!d) return kErrors.Respond(c, d.error());
  c.JSON(200, models::ToJson(*d));
}

void Handlers::handleUpdateDepartment(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // The id is checked before the body is decoded, so an invalid id is answered with
  // kInvalidDepartmentID and the body is never read.
  auto id = api::pathUUID(c, "id", kInvalidDepartmentID);
  if (!id) return;
  auto in = DecodeDepartment(c);
  if (!in) return;
  // The input is moved because UpdateDepartment takes it by value and normalises code and name in
  // its own copy.
  auto d = svc->UpdateDepartment(api::currentActor(c), std::move(*in), *id);
  if (!d) return kErrors.Respond(c, d.error());
  c.JSON(200, models::ToJson(*d));
}

void Handlers::handleSetDepartmentActive(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDepartmentID);
  if (!id) return;
  auto active = DecodeActive(c);
  if (!active) return;
  if (auto ok = svc->SetDepartmentActive(api::currentActor(c), *active, *id); !ok) {
    return kErrors.Respond(c, ok.error());
  }
  StatusOK(c);
}

// Positions are not scoped and need no admin rights, so every caller reaching this route gets the
// full list.
void Handlers::handleListPositions(http::Context& c) const {
  auto list = svc->ListPositions();
  if (!list) return kErrors.Respond(c, list.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

void Handlers::handleCreatePosition(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto in = DecodePosition(c);
  if (!in) return;
  auto p = svc->CreatePosition(api::currentActor(c), *in);
  if (!p) return kErrors.Respond(c, p.error());
  c.JSON(200, models::ToJson(*p));
}

void Handlers::handleUpdatePosition(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // Same order as the department update: id first, then the body, then the service call.
  auto id = api::pathUUID(c, "id", kInvalidPositionID);
  if (!id) return;
  auto in = DecodePosition(c);
  if (!in) return;
  auto p = svc->UpdatePosition(api::currentActor(c), std::move(*in), *id);
  if (!p) return kErrors.Respond(c, p.error());
  c.JSON(200, models::ToJson(*p));
}

void Handlers::handleSetPositionActive(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidPositionID);
  if (!id) return;
  auto active = DecodeActive(c);
  if (!active) return;
  if (auto ok = svc->SetPositionActive(api::currentActor(c), *active, *id); !ok) {
    return kErrors.Respond(c, ok.error());
  }
  StatusOK(c);
}

// The Handlers is made once and shared by every route through the shared_ptr h.
void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /departments", h, &Handlers::handleListDepartments);
  r.Handle("POST /departments", h, &Handlers::handleCreateDepartment);
  r.Handle("PUT /departments/:id", h, &Handlers::handleUpdateDepartment);
  r.Handle("PUT /departments/:id/active", h, &Handlers::handleSetDepartmentActive);
  r.Handle("GET /positions", h, &Handlers::handleListPositions);
  r.Handle("POST /positions", h, &Handlers::handleCreatePosition);
  r.Handle("PUT /positions/:id", h, &Handlers::handleUpdatePosition);
  r.Handle("PUT /positions/:id/active", h, &Handlers::handleSetPositionActive);
}

}  // namespace kestrelon::org
