// The audit event of a period change, before its values and reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audit/audit.h"
#include "models/users.h"

namespace kestrelon::period {

inline audit::Event Event(const models::Actor& actor, std::string_view action, std::string_view periodID) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::string(action);
  ev.EntityType = "period";
  ev.EntityID = std::string(periodID);
  return ev;
}

}  // namespace kestrelon::period
