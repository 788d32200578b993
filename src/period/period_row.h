// Reading pay periods as the attendance rebuild needs them.
#pragma once

#include <optional>
#include <string>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::period {

// The id of a "locked" or "exported" period whose dates include the date (the
// earliest starting one); none when the date is in no such period.
[[nodiscard]] Result<std::optional<std::string>> LockingPeriodOf(db::Tx& tx, Date date);

}  // namespace kestrelon::period
