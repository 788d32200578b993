// Steps that the roster's writes share (assignments and patterns): the
// shared lock on a named template, and the audit event of an acting user.
#pragma once

#include <string>
#include <string_view>

#include "audit/audit.h"
#include "db/db.h"
#include "models/users.h"

namespace kestrelon::roster {

// Whether the template is active, read with a shared row lock: deactivating a
// template locks its row for update, so it cannot slip in between this check
// and the commit of the row that names the template. A template that does not
// exist is a failure ("failed to read shift template: ...").
[[nodiscard]] inline Result<bool> LockTemplateActive(db::Tx& tx, const std::string& templateID) {
  auto row = tx.ExecRow("SELECT is_active FROM shift_templates WHERE id = $1::uuid FOR SHARE", templateID);
  if (!row) return Fail("failed to read shift template: ", row.error());
  return (*row)[0].as<bool>();
}

// An audit event of the acting user (none behind a tool's actor with no id).
inline audit::Event ActorEvent(const models::Actor& actor, std::string action, std::string entityType,
                               std::string entityID) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = std::move(entityType);
  ev.EntityID = std::move(entityID);
  return ev;
}

}  // namespace kestrelon::roster
