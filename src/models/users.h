// Users of the API and audit events as read back from the trail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/codec.h"

namespace kestrelon::models {

struct User {
  std::string ID;
  std::string Username;
  // Never written to JSON.
  std::string PasswordHash;
  std::string FullName;
  std::string Email;
  std::string Role;    // "admin" or "manager"
  std::string Status;  // "active" or "disabled"
  bool FirstLogin = false;
  int FailedLogins = 0;
  std::optional<Instant> LockedUntil;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
};

// Who makes a change or asks a question: the signed-in user as the services
// see it (the audit trail's actor, the department scope's subject).
struct Actor {
  std::string ID;
  std::string Username;
  std::string Role;  // "admin" or "manager"
  bool IsAdmin() const { return Role == "admin"; }
};

// The actor of a signed-in user.
inline Actor ActorOf(const User& u) { return Actor{u.ID, u.Username, u.Role}; }

struct AuditEvent {
  int64_t ID = 0;
  std::optional<std::string> ActorID;
  std::string ActorUsername;
  std::string Action;
  std::string EntityType;
  std::string EntityID;
  // The stored JSON values as text; empty when the column is null.
  std::string PreviousValues;
  std::string NewValues;
  std::string Reason;
  std::string RequestID;
  std::string IPAddress;
  Instant CreatedAt = ZeroInstant();
};

Json ToJson(const User& u);
Json ToJson(const AuditEvent& e);

}  // namespace kestrelon::models
