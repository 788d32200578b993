/*
 * Builds the ledger's duplicate key for a raw punch and converts a clock's zoneless wall time into
 * an instant.
 */
#include "clock/store.h"
#include "common/crypto.h"
#include "common/uuid.h"

namespace kestrelon::clock {

Instant DeviceTimeUTC(Instant wall, const Zone& zone) { return zone.FromLocal(LocalTime(wall.time_since_epoch())); }

std::string CalculatePunchHash(std::string_view clock_user_code, Instant record_time, std::string_view device_id) {
  const auto canonical = ParseUUID(device_id);
  // A device id that ParseUUID accepts is keyed by what it returns; any other id is keyed exactly
  // as given.
  std::string key = canonical ? *canonical : std::string(device_id);
  key += ':';
  key += clock_user_code;
  key += ':';
  key += std::to_string(std::chrono::floor<std::chrono::seconds>(record_time).time_since_epoch().count());
  return Sha256Hex(key);
}

}  // namespace kestrelon::clock
