// The single writer of the audit trail: one row of audit_events per change,
// written inside the caller's transaction (LogTx) or on its own (LogPool).
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "db/db.h"

namespace kestrelon::audit {

struct Event {
  // None for system actions and sign-in attempts on unknown user names.
  std::optional<std::string> ActorID;
  // Stored as "system" when empty; cut like EntityID (see kMaxStoredName).
  std::string ActorUsername;
  std::string Action;      // dotted lower-case name, e.g. "department.create"
  std::string EntityType;  // e.g. "department"
  std::string EntityID;
  // Any JSON value; none stores SQL null. Object keys are stored sorted.
  std::optional<Json> PreviousValues;
  std::optional<Json> NewValues;
  std::string Reason;
  std::string RequestID;  // filled by no caller today
  std::string IPAddress;  // sign-in events only
};

// Names and ids longer than this many characters are stored cut to it, with
// kCutMark appended: a failed sign-in stores the name as typed, and nothing
// else bounds what a client may type there.
inline constexpr size_t kMaxStoredName = 200;
inline constexpr std::string_view kCutMark = "\u2026";  // "…"

// The text as an actor name or entity id is stored (see kMaxStoredName).
std::string StoredName(std::string_view s);

// Writes the event inside tx; the caller commits or rolls back. Call it after
// the change itself and before the commit, so both land together or not at all.
[[nodiscard]] Status LogTx(db::Tx& tx, const Event& e);

// Writes the event in a transaction of its own; nothing is left behind when
// it fails.
[[nodiscard]] Status LogPool(db::Pool& pool, const Event& e);

}  // namespace kestrelon::audit
