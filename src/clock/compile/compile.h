// Punch compilation: pending raw punches become employee punch events through
// the clock user mappings, and their days are queued for recalculation.
#pragma once

#include <optional>
#include <string>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::clock {

struct CompileOutcome {
  int decided = 0;             // compiled or marked unmapped
  std::optional<Error> error;  // "compile raw punch %d: %w", or the selection's failure
};

// Compiles up to limit pending raw punches in raw punch id order, each in its
// own transaction, stopping at the first failure.
CompileOutcome CompilePending(db::Pool& pool, const Zone& zone, int limit);

// "in" for type 0, "out" for 1, "auto" for anything else.
std::string DirectionOf(int punch_type);

}  // namespace kestrelon::clock
