// Steps shared by the profile and batch operations of the export service
// (internal to the package).
#pragma once

#include <string>
#include <string_view>

#include "audit/audit.h"
#include "db/db.h"
#include "models/periods.h"
#include "models/users.h"

namespace kestrelon::exports {

enum class ProfileParts { kColumns, kWithCodeMaps };
enum class RowLock { kNone, kShare };

// The profile with its columns in writing order (and its code maps when
// asked), read on tx; with RowLock::kShare the profile row is locked FOR
// SHARE, so no change of the profile, its columns or code maps (each raises
// the version under the row's lock) commits until tx ends. ErrNotFound for an
// unknown or malformed id.
[[nodiscard]] Result<models::ExportProfile> LoadProfile(db::Tx& tx, std::string_view id, ProfileParts parts,
                                                        RowLock lock);

audit::Event MakeEvent(const models::Actor& actor, std::string action, std::string entityType,
                       std::string entityID);

// Writes the event and commits; a failure of either rolls the change back.
[[nodiscard]] Status AuditAndCommit(db::Tx& tx, const audit::Event& ev, std::string_view commitPrefix);

}  // namespace kestrelon::exports
