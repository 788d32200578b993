// The export routes: profiles with their columns, code maps and exchange
// document, the export run of a period, the batch list and the download.
// Every one is for administrators only.
#pragma once

#include <memory>

#include "api/router.h"
#include "export/service.h"
#include "http/context.h"

namespace kestrelon::exports {

struct Handlers {
  std::shared_ptr<const Service> svc;

  void handleListProfiles(http::Context& c) const;
  void handleCreateProfile(http::Context& c) const;
  void handleGetProfile(http::Context& c) const;
  void handleUpdateProfile(http::Context& c) const;
  void handleDeleteProfile(http::Context& c) const;
  void handleExportProfileJSON(http::Context& c) const;
  void handleImportProfileJSON(http::Context& c) const;
  void handleAddColumn(http::Context& c) const;
  void handleUpdateColumn(http::Context& c) const;
  void handleDeleteColumn(http::Context& c) const;
  void handleAddCodeMap(http::Context& c) const;
  void handleUpdateCodeMap(http::Context& c) const;
  void handleDeleteCodeMap(http::Context& c) const;
  void handleListBatches(http::Context& c) const;
  void handleDownloadBatch(http::Context& c) const;
  void handleRunExportBatch(http::Context& c) const;
};

// Plugs the thirteen "/export/profiles" routes, the two "/export/batches"
// routes and "POST /periods/:id/exports".
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::exports
