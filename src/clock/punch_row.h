// Reading punch events and clock outages: the column lists, their scanners
// and the loaders the attendance rebuild uses.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "db/db.h"
#include "models/devices.h"

namespace kestrelon::clock {

// The columns ScanPunchEvent reads, for a punch_events table aliased "pe".
inline constexpr std::string_view kPunchEventColumns =
    "pe.id::text, pe.raw_punch_id, pe.employee_id::text, pe.punch_time, pe.direction, pe.is_void, pe.source, "
    "pe.created_at";
models::PunchEvent ScanPunchEvent(const pqxx::row& row, int first = 0);

// The employee's punch events with punch_time in [from, to), earliest first;
// void ones included.
[[nodiscard]] Result<std::vector<models::PunchEvent>> LoadPunchEvents(db::Tx& tx, std::string_view employee_id,
                                                                      Instant from, Instant to);

// A period in which a clock could not be polled; no end while it goes on.
struct Outage {
  Instant Start{};
  std::optional<Instant> End;
};

// The outages of every device that started before `to` and have not ended or
// ended after `from`. A failed query is "load clock outages: %w"; a row that
// cannot be read is returned as it is.
[[nodiscard]] Result<std::vector<Outage>> LoadOutages(db::Tx& tx, Instant from, Instant to);

}  // namespace kestrelon::clock
