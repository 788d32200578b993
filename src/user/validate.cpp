// Validation and decoding of the user administration input.
#include <arpa/inet.h>

#include "auth/password.h"
#include "common/text.h"
#include "common/uuid.h"
#include "user/service.h"

namespace kestrelon::user {

namespace {

// RFC 5322 atext (dots allowed where said); bytes above ASCII are letters of
// other scripts and allowed, provided the text is valid UTF-8.
bool Atext(unsigned char c, bool dot) {
  if (c == '.') return dot;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
      return false;
    default:
      return (c >= '!' && c <= '~') || c >= 0x80;
  }
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (unsigned char c : s) {
    if (!Atext(c, true)) return false;
  }
  return true;
}

// "[192.0.2.1]" or "[2001:db8::1]".
bool DomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  const std::string ip(s.substr(1, s.size() - 2));
  for (unsigned char c : ip) {
    if (c == '[' || c == ']' || c == '\\' || c < '!' || c > '~') return false;
  }
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

}  // namespace

bool ValidEmail(std::string_view s) {
  // Only a bare address whose parsed form is the whole text passes: no
  // display name, no angle brackets, no quoted local part, no comments.
  if (!ValidUTF8(s)) return false;
  const size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (!DotAtom(local)) return false;
  return DotAtom(domain) || DomainLiteral(domain);
}

Result<Input> ValidateInput(Input in, bool withUsername) {
  if (withUsername) {
    in.Username = ToLower(TrimSpace(in.Username));
    if (!auth::ValidUsername(in.Username)) {
      return PlainError("Username must be 3 to 50 characters: lowercase letters, digits, dots, dashes or underscores");
    }
  }
  in.FullName = std::string(TrimSpace(in.FullName));
  if (in.FullName.empty()) return PlainError("Full name is required");
  if (CountCodePoints(in.FullName) > 150) return PlainError("Full name must be 150 characters or fewer");
  in.Email = std::string(TrimSpace(in.Email));
  if (!in.Email.empty() && (!ValidEmail(in.Email) || in.Email.size() > 255)) {
    return PlainError("Enter a valid email address");
  }
  if (in.Role != "admin" && in.Role != "manager") return PlainError("Role must be admin or manager");
  return in;
}

std::optional<Input> DecodeInput(const Json& body) {
  Input in;
  if (body.is_null()) return in;
  if (!body.is_object()) return std::nullopt;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"username", &in.Username},
                          {"full_name", &in.FullName},
                          {"email", &in.Email},
                          {"role", &in.Role}}) {
    const Json* v = FindMember(body, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  if (const Json* ids = FindMember(body, "department_ids"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return std::nullopt;
    for (const Json& e : *ids) {
      if (!e.is_string()) return std::nullopt;
      auto id = ParseUUID(e.get<std::string>());
      if (!id) return std::nullopt;
      in.DepartmentIDs.push_back(*id);
    }
  }
  return in;
}

}  // namespace kestrelon::user
