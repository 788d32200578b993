/*
 * Exposes the two import steps over HTTP, each run only after requireAdmin passes. The preview
 * handler hands the bytes of the multipart "file" part to ImportCSVPreview and answers 200 with
 * the sorted rows. The commit handler decodes a JSON body whose "rows" list becomes ImportRows and
 * passes it, with the current actor, to ImportCSVCommit, answering with the created and updated
 * counts. Failures of either step go to clientError, and PlugImport registers one shared handler
 * object for both routes.
 */
#include "employee/import_handlers.h"

#include "api/respond.h"
#include "employee/import.h"

namespace kestrelon::employee {

namespace {

// The body of the commit.
struct CommitBody {
  std::vector<ImportRow> Rows;
};

}  // namespace

void ImportHandlers::handleImportPreview(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // A body that is no multipart form has no file part either.
  auto form = c.Multipart();
  const http::FormFile* file = form ? form->File("file") : nullptr;
  if (file == nullptr) return api::errorJSON(c, 400, "missing csv file");
  auto preview = ImportCSVPreview(*svc, file->content);
  if (!preview) return api::clientError(c, preview.error());
  c.JSON(200, ToJson(*preview));
}

void ImportHandlers::handleImportCommit(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto body = api::DecodeBody<CommitBody>(c, [](models::Decoder& d, CommitBody& b) { d.List("rows", b.Rows); });
  if (!body) return;
  auto counts = ImportCSVCommit(*svc, api::currentActor(c), body->Rows);
  if (!counts) return api::clientError(c, counts.error());
  c.JSON(200, JsonObject().Set("created", counts->Created).Set("updated", counts->Updated).Take());
}

void PlugImport(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<const ImportHandlers>(ImportHandlers{std::move(svc)});
  r.Handle("POST /employees/import/preview", h, &ImportHandlers::handleImportPreview);
  r.Handle("POST /employees/import/commit", h, &ImportHandlers::handleImportCommit);
}

}  // namespace kestrelon::employee
