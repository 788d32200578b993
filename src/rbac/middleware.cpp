/*
 * Adapts the Checker to the API frame: a request handler that answers 403 when there is no current
 * user or a key is denied, and a row-scope callback. Plug installs both on the router, sharing one
 * Checker.
 */
#include "rbac/middleware.h"

#include "api/respond.h"

namespace kestrelon::rbac {

http::Handler PermissionMiddleware(std::shared_ptr<const Checker> checker) {
  return [checker = std::move(checker)](http::Context& c) {
    const models::User* u = api::currentUser(c);
    if (u == nullptr) return api::forbidden(c);
    auto ok = checker->Allowed(models::ActorOf(*u), c.Method(), c.Segments());
    if (!ok) return api::serverError(c, ok.error());
    if (!*ok) return api::forbidden(c);
    c.Next();
  };
}

api::RowScopeChecker RowScope(std::shared_ptr<const Checker> checker) {
  return [checker = std::move(checker)](const models::Actor& actor, std::string_view table, std::string_view id) {
    return checker->IsRowInScope(actor, table, id);
  };
}

// The checker is copied into the permission handler before it is moved into the row-scope
// callback, so both keep a reference to it.
void Plug(api::Router& r, std::shared_ptr<const Checker> checker) {
  r.permissionMiddleware = PermissionMiddleware(checker);
  r.rowScope = RowScope(std::move(checker));
}

}  // namespace kestrelon::rbac
