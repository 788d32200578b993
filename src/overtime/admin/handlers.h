// The overtime routes: rules (writes for administrators only), the flag queue
// and decisions, and pre-approvals, the last two limited to the user's
// department scope.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "overtime/admin/service.h"

namespace kestrelon::overtime {

struct Handlers {
  std::shared_ptr<const Service> svc;
  const api::Router* router;  // for the row-scope guard

  void handleListRules(http::Context& c) const;
  void handleCreateRule(http::Context& c) const;
  void handleUpdateRule(http::Context& c) const;
  void handleSetRuleActive(http::Context& c) const;
  void handleListFlags(http::Context& c) const;
  void handleDecideFlag(http::Context& c) const;
  void handleListPreApprovals(http::Context& c) const;
  void handleCreatePreApproval(http::Context& c) const;
  void handleDeletePreApproval(http::Context& c) const;
};

// Plugs the nine "/overtime" routes into r.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::overtime
