/*
 * Builds audit events for the export service and finishes a transaction by logging the event on it
 * and then committing, so a change and its audit record succeed or fail together.
 */
#include "export/support.h"

namespace kestrelon::exports {

audit::Event MakeEvent(const models::Actor& actor, std::string action, std::string entityType,
                       std::string entityID) {
  audit::Event ev;
  // An actor without an ID leaves ActorID unset while the username is still recorded.
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = std::move(entityType);
  ev.EntityID = std::move(entityID);
  return ev;
}

Status AuditAndCommit(db::Tx& tx, const audit::Event& ev, std::string_view commitPrefix) {
  if (auto ok = audit::LogTx(tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx.Commit(); !ok) return Fail(commitPrefix, ok.error());
  return {};
}

}  // namespace kestrelon::exports
