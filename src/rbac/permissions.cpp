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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded, so that an escaped letter cannot slip a path past
// the rule; a malformed escape is kept as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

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

std::vector<std::string> RequiredPermissions(std::string_view method, std::string_view rawPath) {
  std::string path = ToLower(Unescape(rawPath));
  constexpr std::string_view kPrefix = "/api/v1/";
  if (HasPrefix(path, kPrefix)) path.erase(0, kPrefix.size());
  if (HasPrefix(path, "auth/") || path == "status") return {};

  // Empty pieces (a trailing or doubled slash) are dropped, as routing does.
  std::vector<std::string> pieces;
  for (auto& p : Split(path, '/')) {
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) return {};
  const auto resource = ResourceOf(pieces[0]);
  if (!resource) return {};

  const std::string action = (method == "GET" || method == "HEAD") ? "read" : "write";
  std::vector<std::string> keys = {std::string(*resource) + "." + action};
  if (*resource == "employees" && pieces.size() >= 3) {
    const std::string& third = pieces[2];
    if (third == "stats" || third == "punches" || third == "attendance") keys.push_back("attendance." + action);
    if (third == "schedule") keys.push_back("rosters." + action);
  }
  return keys;
}

}  // namespace kestrelon::rbac
