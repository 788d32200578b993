// The fourteen permission keys and the rule that maps a request to the keys it
// needs. Administrators are never checked; a manager needs every key the rule
// names, each allowed unless an override row denies it.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::rbac {

inline constexpr std::array<std::string_view, 7> permissionResources = {
    "employees", "rosters", "attendance", "overtime", "reports", "notifications", "reference",
};

// "employees.read", "employees.write", ... in resource order, read before write.
const std::vector<std::string>& PermissionKeys();
bool IsPermissionKey(std::string_view key);

// The keys a request needs, in the order they are checked; empty when the
// path needs none (paths under "auth/", "status", and areas without a
// resource, which are administrator-only in their handlers). segments are the
// request path's segments exactly as the router matched them (see
// http::Context::Segments: not percent-decoded, one trailing slash dropped),
// starting with "api", "v1"; letter case does not matter. Reading the same
// pieces as the router means a path can never reach a handler under one
// resource while the rule sees another.
std::vector<std::string> RequiredPermissions(std::string_view method, std::span<const std::string> segments);

}  // namespace kestrelon::rbac
