/*
 * Maps an HTTP method and the routed path segments to permission keys. The first piece under
 * api/v1 picks a resource, the method picks read or write, and some employee subpaths add a second
 * key. The key list is built once from the resource table and shared by every lookup.
 */
#include "rbac/permissions.h"

#include <algorithm>
#include <optional>

#include "common/text.h"

namespace kestrelon::rbac {

namespace {

// Areas whose reference data shares one key.
constexpr std::array<std::string_view, 6> kReferencePieces = {
    "shifts", "periods", "holidays", "positions", "departments", "absence-codes",
};

// The six reference areas collapse to the one resource "reference". A piece that is neither one of
// those nor a resource name yields nullopt, so "users" gives no key.
std::optional<std::string_view> ResourceOf(std::string_view piece) {
  if (std::find(kReferencePieces.begin(), kReferencePieces.end(), piece) != kReferencePieces.end()) {
    return "reference";
  }
  for (std::string_view r : permissionResources) {
    if (piece == r) return r;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& PermissionKeys() {
  // Built once on the first call (a function-local static, initialised thread-safely); 7 resources
  // give 14 keys.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::string_view r : permissionResources) {
      k.push_back(std::string(r) + ".read");
      k.push_back(std::string(r) + ".write");
    }
    return k;
  }();
  return keys;
}

bool IsPermissionKey(std::string_view key) {
  const auto& keys = PermissionKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::vector<std::string> RequiredPermissions(std::string_view method, std::span<const std::string> segments) {
  // The pieces under /api/v1, compared as routing compares them.
  std::vector<std::string> pieces;
  for (const std::string& s : segments) pieces.push_back(AsciiLower(s));
  // Only a leading api, v1 pair is stripped; any other prefix is kept and then usually matches no
  // resource.
  if (pieces.size() >= 2 && pieces[0] == "api" && pieces[1] == "v1") pieces.erase(pieces.begin(), pieces.begin() + 2);
  if (pieces.empty()) return {};
  if ((pieces[0] == "auth" && pieces.size() > 1) || (pieces[0] == "status" && pieces.size() == 1)) return {};
  const auto resource = ResourceOf(pieces[0]);
  if (!resource) return {};

  // Every method other than GET and HEAD, such as POST, PUT, DELETE or OPTIONS, needs the write
  // key.
  const std::string action = (method == "GET" || method == "HEAD") ? "read" : "write";
  std::vector<std::string> keys = {std::string(*resource) + "." + action};
  // GET employees/42/punches needs employees.read then attendance.read; PUT employees/42/schedule
  // needs employees.write then rosters.write.
  if (*resource == "employees" && pieces.size() >= 3) {
    const std::string& third = pieces[2];
    if (third == "stats" || third == "punches" || third == "attendance") keys.push_back("attendance." + action);
    if (third == "schedule") keys.push_back("rosters." + action);
  }
  return keys;
}

}  // namespace kestrelon::rbac
