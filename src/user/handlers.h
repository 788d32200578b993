// The user administration routes: every one is for administrators only.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "user/service.h"

namespace kestrelon::user {

struct Handlers {
  std::shared_ptr<const Service> svc;

  void handleListUsers(http::Context& c) const;
  void handleCreateUser(http::Context& c) const;
  void handleGetUser(http::Context& c) const;
  void handleUpdateUser(http::Context& c) const;
  void handleSetUserStatus(http::Context& c) const;
  void handleResetPassword(http::Context& c) const;
  void handleUnlockUser(http::Context& c) const;
  void handleRevokeSessions(http::Context& c) const;
  void handleGetPermissions(http::Context& c) const;
  void handleSetPermissions(http::Context& c) const;
};

// Sets the handlers of the ten "/users" routes in r.handlers.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::user
