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

}  // namespace kestrelon::user

namespace kestrelon::models {

template <>
Result<user::Input> FromJson<user::Input>(const Json& j) {
  Decoder d(j);
  user::Input in;
  d.Text("username", in.Username);
  d.Text("full_name", in.FullName);
  d.Text("email", in.Email);
  d.Text("role", in.Role);
  d.UuidList("department_ids", in.DepartmentIDs);
  return d.Finish(std::move(in));
}

}  // namespace kestrelon::models
