// The audit event of an overtime change, before its values and reason.
#pragma once

#include <string>
#include <string_view>

#include "audit/audit.h"
#include "models/users.h"

namespace kestrelon::overtime {

inline audit::Event Event(const models::Actor& actor, std::string_view action, std::string_view entityType,
                          std::string_view entityID) {
  audit::Event ev;
  ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::string(action);
  ev.EntityType = std::string(entityType);
  ev.EntityID = std::string(entityID);
  return ev;
}

}  // namespace kestrelon::overtime
