// The clock identities of employees (device_user_mappings): which employee a
// clock user code belonged to on a date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "db/db.h"
#include "employee/records.h"

namespace kestrelon::employee {

// The employee mapped to a clock user code on a device on a date: among the
// mappings of the code on that device or on every device, valid on the date
// (valid_from on or before, valid_to open or on or after), device-specific
// ones first, then the latest valid_from; ties (the same code mapped twice on
// one day) go to the newest mapping, then the id, so a punch always resolves
// to the same employee. None when no mapping covers the date.
[[nodiscard]] Result<std::optional<std::string>> FindMappedEmployee(db::Tx& tx, std::string_view clock_user_code,
                                                                    std::string_view device_id, Date date);

// The columns ScanMappingItem reads, for device_user_mappings "m" left-joined
// with devices "d" and device_user_inventory "inv" (on the mapping's device
// and code); `todayParam` (e.g. "$2") is the date that decides is_current.
std::string MappingItemColumns(std::string_view todayParam);
inline constexpr std::string_view kMappingItemJoins =
    "LEFT JOIN devices d ON d.id = m.device_id "
    "LEFT JOIN device_user_inventory inv ON inv.device_id = m.device_id AND inv.clock_user_code = m.clock_user_code";
EmployeeMappingItem ScanMappingItem(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::employee
