// Replay: reloads the journal into the raw punch ledger after the database was
// lost or restored from an older backup. The ledger's duplicate key skips
// every punch already stored, so a replay can always be run again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock/store.h"
#include "common/error.h"
#include "common/time.h"

namespace kestrelon::journal {

struct [[nodiscard]] ReplayResult {
  int64_t inserted = 0;  // raw punches newly stored (also when an error ended the replay)
  std::optional<Error> error;
};

// Reads every entry received at or after since, checks all of them against
// the device list before storing anything ("journal device %s is missing;
// restore its device configuration before replay", "unsupported or invalid
// journal entry for %s"), then stores them in order. The first insert error
// ends the replay; rows stored before it stay. The deadline bounds the whole
// replay, its database calls included: past it (or when a statement is still
// running at it) the replay stops with "context deadline exceeded".
ReplayResult Replay(const clock::Service& svc, const std::string& dir, Instant since,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace kestrelon::journal
