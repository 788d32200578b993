// The five sign-in and session routes, and the session validator the frame's
// session check calls.
#pragma once

#include <memory>

#include "api/router.h"
#include "auth/service.h"
#include "http/context.h"

namespace kestrelon::auth {

inline constexpr std::string_view kSessionCookie = "ks_session";

struct Handlers {
  std::shared_ptr<const Service> svc;
  // Read at request time, so Setup may set it before or after Plug.
  const api::Router* router = nullptr;

  void handleLogin(http::Context& c) const;
  void handleLogout(http::Context& c) const;
  void handleMe(http::Context& c) const;
  void handleStepUp(http::Context& c) const;
  void handleChangePassword(http::Context& c) const;
};

// The session check's validator: the signed-in user's record.
api::SessionValidator SessionValidator(std::shared_ptr<const Service> svc);

// Sets r.validateSession and the handlers of "POST /auth/login",
// "POST /auth/logout", "GET /auth/me", "POST /auth/step-up" and
// "POST /auth/change-password". The cookie's Secure flag follows
// r.secureCookies; r must outlive the handlers.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::auth
