// The clock identities of employees (device_user_mappings): which employee a
// clock user code belonged to on a date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::employee {

// The employee mapped to a clock user code on a device on a date: among the
// mappings of the code on that device or on every device, valid on the date
// (valid_from on or before, valid_to open or on or after), device-specific
// ones first, then the latest valid_from; ties (the same code mapped twice on
// one day) go to the newest mapping, then the id, so a punch always resolves
// to the same employee. None when no mapping covers the date.
[[nodiscard]] Result<std::optional<std::string>> FindMappedEmployee(db::Tx& tx, std::string_view clock_user_code,
                                                                    std::string_view device_id, Date date);

}  // namespace kestrelon::employee
