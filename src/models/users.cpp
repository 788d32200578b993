/*
 * Writes users and audit events to JSON with the chained JsonObject builder. locked_until and
 * actor_id are optional and are omitted through OmitEmpty when unset. The audit event's value
 * texts, reason, request id and address go through OmitEmpty, and its other members are always
 * set.
 */
#include "models/users.h"

namespace kestrelon::models {

Json ToJson(const User& u) {
  // PasswordHash is deliberately never written.
  return JsonObject()
      .Set("id", u.ID)
      .Set("username", u.Username)
      .Set("full_name", u.FullName)
      .Set("email", u.Email)
      .Set("role", u.Role)
      .Set("status", u.Status)
      .Set("first_login", u.FirstLogin)
      .Set("failed_logins", u.FailedLogins)
      .OmitEmpty("locked_until", TimeValue(u.LockedUntil))
      .Set("created_at", TimeValue(u.CreatedAt))
      .Set("updated_at", TimeValue(u.UpdatedAt))
      .Take();
}

// previous_values and new_values are passed on as the stored text, not parsed into JSON objects.
Json ToJson(const AuditEvent& e) {
  return JsonObject()
      .Set("id", e.ID)
      .OmitEmpty("actor_id", TextValue(e.ActorID))
      .Set("actor_username", e.ActorUsername)
      .Set("action", e.Action)
      .Set("entity_type", e.EntityType)
      .Set("entity_id", e.EntityID)
      .OmitEmpty("previous_values", e.PreviousValues)
      .OmitEmpty("new_values", e.NewValues)
      .OmitEmpty("reason", e.Reason)
      .OmitEmpty("request_id", e.RequestID)
      .OmitEmpty("ip_address", e.IPAddress)
      .Set("created_at", TimeValue(e.CreatedAt))
      .Take();
}

}  // namespace kestrelon::models
