// The employee import routes: the preview of an uploaded CSV file and the
// commit of the accepted rows (administrators only).
#pragma once

#include <memory>

#include "api/router.h"
#include "employee/service.h"
#include "http/context.h"

namespace kestrelon::employee {

struct ImportHandlers {
  std::shared_ptr<const Service> svc;

  void handleImportPreview(http::Context& c) const;
  void handleImportCommit(http::Context& c) const;
};

// Plugs POST /employees/import/preview and POST /employees/import/commit.
void PlugImport(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::employee
