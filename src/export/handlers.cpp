/*
 * Binds the export area's HTTP routes to the Service held by Handlers. Every handler first
 * requires an admin, then parses path UUIDs and decodes bodies through api helpers. A handler
 * writes nothing itself when one of those comes back empty. Service errors are answered through
 * kErrors, kRunErrors, or the file and delete helpers below. Success answers 200, or 201 for a
 * creation or an import. Plug builds one shared Handlers and registers all sixteen routes with it.
 */
#include "export/handlers.h"

#include "api/respond.h"
#include "common/text.h"
#include "common/uuid.h"
#include "export/files.h"

namespace kestrelon::exports {

namespace {

// ErrNotFound is the only error this map names.
const api::ErrorMap kErrors{{&ErrNotFound(), 404, "not found"}};
// An unknown profile or period is an internal failure of a run, like a
// database one; only the run's own sentences answer 400.
const api::ErrorMap kRunErrors{};

constexpr std::string_view kInvalidPayload = "invalid payload";
constexpr std::string_view kInvalidProfileID = "invalid profile id";

void Deleted(http::Context& c) { c.JSON(200, Json{{"status", "deleted"}}); }

// 404 with the file-missing object, or the area's answer for anything else.
void RespondFileError(http::Context& c, const Error& err) {
  // A missing file gets its own body, whose code field sets it apart from kErrors' plain "not
  // found".
  if (Is(err, ErrFileMissing())) {
    Json body = Json::object();
    body["error"] = "the export file is no longer on the server";
    body["code"] = "file_missing";
    c.JSON(404, body);
    return;
  }
  kErrors.Respond(c, err);
}

// The delete routes answer every failure but "not found" as internal.
void RespondDeleteError(http::Context& c, const Error& err) {
  if (Is(err, ErrNotFound())) return api::notFound(c);
  api::serverError(c, err);
}

}  // namespace

// --- profiles -----------------------------------------------------------------

void Handlers::handleListProfiles(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // Only the exact value "1" selects the summaries; any other value, such as "true", gives the
  // plain list.
  if (c.Query("details") == "1") {
    auto list = svc->ListProfileSummaries();
    if (!list) return kErrors.Respond(c, list.error());
    Json out = Json::array();
    for (const auto& s : *list) out.push_back(ToJson(s));
    return c.JSON(200, out);
  }
  auto list = svc->ListProfiles();
  if (!list) return kErrors.Respond(c, list.error());
  c.JSON(200, models::ToJsonList(*list));
}

void Handlers::handleCreateProfile(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto in = api::DecodeBody<models::ExportProfile>(c, kInvalidPayload);
  if (!in) return;
  // Writes pass the current actor to the service; the reads in this file pass none, except
  // BatchFile.
  auto p = svc->CreateProfile(api::currentActor(c), std::move(*in));
  if (!p) return kErrors.Respond(c, p.error());
  c.JSON(201, models::ToJson(*p));
}

void Handlers::handleGetProfile(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidProfileID);
  if (!id) return;
  auto p = svc->GetProfileDetail(*id);
  if (!p) return kErrors.Respond(c, p.error());
  c.JSON(200, models::ToJson(*p));
}

void Handlers::handleUpdateProfile(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidProfileID);
  if (!id) return;
  auto in = api::DecodeBody<models::ExportProfile>(c, kInvalidPayload);
  if (!in) return;
  auto p = svc->UpdateProfile(api::currentActor(c), *id, std::move(*in));
  if (!p) return kErrors.Respond(c, p.error());
  c.JSON(200, models::ToJson(*p));
}

void Handlers::handleDeleteProfile(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidProfileID);
  if (!id) return;
  if (auto ok = svc->DeleteProfile(api::currentActor(c), *id); !ok) return RespondDeleteError(c, ok.error());
  Deleted(c);
}

void Handlers::handleExportProfileJSON(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidProfileID);
  if (!id) return;
  auto doc = svc->ExportProfileJSON(*id);
  if (!doc) return kErrors.Respond(c, doc.error());
  c.JSON(200, ToJson(*doc));
}

void Handlers::handleImportProfileJSON(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto doc = api::DecodeBody<ProfileExportJSON>(c, kInvalidPayload);
  if (!doc) return;
  auto p = svc->ImportProfileJSON(api::currentActor(c), std::move(*doc));
  if (!p) return kErrors.Respond(c, p.error());
  c.JSON(201, models::ToJson(*p));
}

// --- columns and code maps ---------------------------------------------------------

void Handlers::handleAddColumn(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto profileID = api::pathUUID(c, "id", kInvalidProfileID);
  if (!profileID) return;
  auto in = api::DecodeBody<models::ExportProfileColumn>(c, kInvalidPayload);
  if (!in) return;
  // The profile id from the path replaces any id in the body, so the column is added to the
  // profile named in the URL.
  in->ExportProfileID = *profileID;
  auto col = svc->AddColumn(api::currentActor(c), std::move(*in));
  if (!col) return kErrors.Respond(c, col.error());
  c.JSON(201, models::ToJson(*col));
}

void Handlers::handleUpdateColumn(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // Only columnId is read; the column is found by its own id, and the route's :id is not passed
  // on.
  auto id = api::pathUUID(c, "columnId", "invalid column id");
  if (!id) return;
  auto in = api::DecodeBody<models::ExportProfileColumn>(c, kInvalidPayload);
  if (!in) return;
  auto col = svc->UpdateColumn(api::currentActor(c), *id, std::move(*in));
  if (!col) return kErrors.Respond(c, col.error());
  c.JSON(200, models::ToJson(*col));
}

void Handlers::handleDeleteColumn(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "columnId", "invalid column id");
  if (!id) return;
  if (auto ok = svc->DeleteColumn(api::currentActor(c), *id); !ok) return RespondDeleteError(c, ok.error());
  Deleted(c);
}

void Handlers::handleAddCodeMap(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto profileID = api::pathUUID(c, "id", kInvalidProfileID);
  if (!profileID) return;
  auto in = api::DecodeBody<models::ExportCodeMap>(c, kInvalidPayload);
  if (!in) return;
  // As with columns, the path's profile id overrides the body's.
  in->ExportProfileID = *profileID;
  auto m = svc->AddCodeMap(api::currentActor(c), std::move(*in));
  if (!m) return kErrors.Respond(c, m.error());
  c.JSON(201, models::ToJson(*m));
}

void Handlers::handleUpdateCodeMap(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "mapId", "invalid code map id");
  if (!id) return;
  auto in = api::DecodeBody<models::ExportCodeMap>(c, kInvalidPayload);
  if (!in) return;
  auto m = svc->UpdateCodeMap(api::currentActor(c), *id, std::move(*in));
  if (!m) return kErrors.Respond(c, m.error());
  c.JSON(200, models::ToJson(*m));
}

void Handlers::handleDeleteCodeMap(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "mapId", "invalid code map id");
  if (!id) return;
  if (auto ok = svc->DeleteCodeMap(api::currentActor(c), *id); !ok) return RespondDeleteError(c, ok.error());
  Deleted(c);
}

// --- batches ---------------------------------------------------------------------------

void Handlers::handleListBatches(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  std::optional<std::string> profileID;
  // An empty or absent profile_id means no filter; a non-empty value that is not a UUID answers
  // 400.
  if (const std::string raw = c.Query("profile_id"); !raw.empty()) {
    profileID = ParseUUID(raw);
    if (!profileID) return api::errorJSON(c, 400, kInvalidProfileID);
  }
  // A malformed limit is the default; one outside 1..500 is left to the
  // service, which reads it as the default too.
  const int64_t asked = ParseInt(c.Query("limit")).value_or(200);
  // limit=50 passes 50, and limit=1000 passes 0.
  const int limit = asked < 1 || asked > 500 ? 0 : static_cast<int>(asked);
  auto list = svc->ListBatches(profileID, limit);
  if (!list) return kErrors.Respond(c, list.error());
  Json out = Json::array();
  for (const auto& b : *list) out.push_back(ToJson(b));
  c.JSON(200, out);
}

void Handlers::handleDownloadBatch(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid batch id");
  if (!id) return;
  // The service supplies the stored path and the file name. Errors from it and from the read both
  // go through RespondFileError, so a vanished file answers with the file_missing body.
  auto file = svc->BatchFile(api::currentActor(c), *id);
  if (!file) return RespondFileError(c, file.error());
  auto bytes = readExportFile(file->Path);
  if (!bytes) return RespondFileError(c, bytes.error());
  // The CSV bytes are moved into the response as they are, instead of going through JSON.
  c.res().status = 200;
  c.res().body = std::move(*bytes);
  c.SetHeader("Content-Type", "text/csv; charset=utf-8");
  // The name is made of letters, digits, '.', '_' and '-' only.
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + file->Filename + "\"");
}

void Handlers::handleRunExportBatch(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto periodID = api::pathUUID(c, "id", "invalid period id");
  if (!periodID) return;
  // The body is decoded by a custom decoder that reads only "profile_id", as a UUID, into a
  // string.
  auto body = api::DecodeBody<std::string>(c, [](models::Decoder& d, std::string& profileID) {
    d.Uuid("profile_id", profileID);
  });
  if (!body) return;
  auto batch = svc->RunExportBatch(api::currentActor(c), *periodID, *body);
  // kRunErrors names no errors, so even a not-found error from the run takes the map's general
  // answer.
  if (!batch) return kRunErrors.Respond(c, batch.error());
  c.JSON(200, models::ToJson(*batch));
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  // One Handlers instance, holding the service, is shared by every route through the shared_ptr.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /export/profiles", h, &Handlers::handleListProfiles);
  r.Handle("POST /export/profiles", h, &Handlers::handleCreateProfile);
  r.Handle("GET /export/profiles/:id", h, &Handlers::handleGetProfile);
  r.Handle("PUT /export/profiles/:id", h, &Handlers::handleUpdateProfile);
  r.Handle("DELETE /export/profiles/:id", h, &Handlers::handleDeleteProfile);
  r.Handle("GET /export/profiles/:id/json", h, &Handlers::handleExportProfileJSON);
  r.Handle("POST /export/profiles/import-json", h, &Handlers::handleImportProfileJSON);
  r.Handle("POST /export/profiles/:id/columns", h, &Handlers::handleAddColumn);
  r.Handle("PUT /export/profiles/:id/columns/:columnId", h, &Handlers::handleUpdateColumn);
  r.Handle("DELETE /export/profiles/:id/columns/:columnId", h, &Handlers::handleDeleteColumn);
  r.Handle("POST /export/profiles/:id/code-maps", h, &Handlers::handleAddCodeMap);
  r.Handle("PUT /export/profiles/:id/code-maps/:mapId", h, &Handlers::handleUpdateCodeMap);
  r.Handle("DELETE /export/profiles/:id/code-maps/:mapId", h, &Handlers::handleDeleteCodeMap);
  r.Handle("GET /export/batches", h, &Handlers::handleListBatches);
  r.Handle("GET /export/batches/:id/download", h, &Handlers::handleDownloadBatch);
  // This route sits under /periods, because its :id is the period being exported.
  r.Handle("POST /periods/:id/exports", h, &Handlers::handleRunExportBatch);
}

}  // namespace kestrelon::exports
