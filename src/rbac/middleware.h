// The permission check and the scope guard as the API frame plugs them in.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "rbac/checker.h"

namespace kestrelon::rbac {

// permissionMiddleware: after the session check; administrators, "auth/"
// paths and "status" pass; the keys come from the path segments the router
// matches (Context::Segments); a denied key answers 403 {"error": "forbidden"}; a
// database failure answers like serverError (the request is refused, never let
// through).
http::Handler PermissionMiddleware(std::shared_ptr<const Checker> checker);
// The row-scope question of the frame's inScope guard.
api::RowScopeChecker RowScope(std::shared_ptr<const Checker> checker);

// Sets r.permissionMiddleware and r.rowScope.
void Plug(api::Router& r, std::shared_ptr<const Checker> checker);

}  // namespace kestrelon::rbac
