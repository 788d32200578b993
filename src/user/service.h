// User administration: the accounts of the API, their department assignments,
// status, passwords, sessions and per-user permission overrides. Every change
// runs in one transaction with its audit event.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "db/db.h"
#include "models/users.h"

namespace kestrelon::user {

const Error& ErrNotFound();       // "user not found" (404)
const Error& ErrUsernameTaken();  // "that username is already in use" (409)
const Error& ErrSelf();           // "you cannot do that to your own account" (409)
const Error& ErrLastAdmin();      // "at least one active administrator must remain" (409)
// ValidationError and PolicyError are plain errors carrying their sentence.

// What user administration answers: the User members followed by these.
struct View {
  models::User user;
  std::vector<std::string> DepartmentIDs;  // ordered by department name
  std::vector<std::string> Departments;    // their names, same order
  bool Locked = false;                     // locked_until later than now
  int ActiveSessions = 0;                  // sessions not past expires_at
};
Json ToJson(const View& v);

// The body of create and update.
struct Input {
  std::string Username;
  std::string FullName;
  std::string Email;
  std::string Role;
  std::vector<std::string> DepartmentIDs;  // canonical UUIDs
};

// The validated and normalised input (trimmed; the user name lower-cased),
// or a plain error with the first failing rule's sentence.
[[nodiscard]] Result<Input> ValidateInput(Input in, bool withUsername);
// An address alone, as "name@example.com" (no display name, no brackets).
bool ValidEmail(std::string_view email);

}  // namespace kestrelon::user

// The body of create and update: a JSON object (null reads as empty).
template <>
kestrelon::Result<kestrelon::user::Input> kestrelon::models::FromJson<kestrelon::user::Input>(const Json& j);

namespace kestrelon::user {

struct ListFilter {
  std::string Search;
  std::string Role;
  std::string Status;
};

struct Created {
  View view;
  std::string temporaryPassword;  // shown once, never stored
};

struct Permissions {
  std::string Role;
  std::map<std::string, bool> Allowed;  // all fourteen keys, sorted
};

// The administrator acting.
using Actor = models::Actor;

class Service {
 public:
  explicit Service(std::shared_ptr<db::Pool> pool, TimeSource now = SystemNow);

  [[nodiscard]] Result<std::vector<View>> List(const ListFilter& f) const;
  [[nodiscard]] Result<View> Get(std::string_view id) const;
  [[nodiscard]] Result<Created> Create(const Actor& actor, Input in) const;
  [[nodiscard]] Result<View> Update(const Actor& actor, std::string_view id, Input in) const;
  // Answers the new status.
  [[nodiscard]] Result<std::string> SetStatus(const Actor& actor, std::string_view id, std::string_view status) const;
  // Answers the new temporary password.
  [[nodiscard]] Result<std::string> ResetPassword(const Actor& actor, std::string_view id) const;
  [[nodiscard]] Status Unlock(const Actor& actor, std::string_view id) const;
  [[nodiscard]] Status RevokeSessions(const Actor& actor, std::string_view id) const;

  // ErrNotFound when the user cannot be read.
  [[nodiscard]] Result<Permissions> GetPermissions(std::string_view id) const;
  // Keys must be among the fourteen ("unknown permission"); the user must be a
  // manager. Keys not given keep their rows.
  [[nodiscard]] Status SetPermissions(const Actor& actor, std::string_view id,
                                      const std::map<std::string, bool>& permissions) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  TimeSource now_;
};

}  // namespace kestrelon::user
