/*
 * Reads device_user_mappings. FindMappedEmployee runs kFindMapping on the caller's transaction and
 * returns the first employee id found. MappingItemColumns builds the ten-column select list that
 * ScanMappingItem reads back in the same order, so the two must change together.
 */
#include "employee/mapping.h"

#include "db/scan.h"

namespace kestrelon::employee {

namespace {

// (device_id IS NULL) sorts false before true, which puts device-specific mappings ahead of the
// ones for every device.
constexpr std::string_view kFindMapping = R"sql(
SELECT employee_id::text
FROM device_user_mappings
WHERE clock_user_code = $1
  AND (device_id IS NULL OR device_id = $2)
  AND valid_from <= $3
  AND (valid_to IS NULL OR valid_to >= $3)
ORDER BY (device_id IS NULL), valid_from DESC, created_at DESC, id DESC
LIMIT 1)sql";

}  // namespace

// The date placeholder is used at both ends of the validity test; "$2" yields m.valid_from <=
// $2::date AND (m.valid_to IS NULL OR m.valid_to >= $2::date).
std::string MappingItemColumns(std::string_view todayParam) {
  const std::string t(todayParam);
  return "m.id::text, m.device_id::text, CASE WHEN m.device_id IS NULL THEN 'All Devices' ELSE COALESCE(d.name, '') "
         "END, m.clock_user_code, m.employee_id::text, m.valid_from, m.valid_to, "
         "CASE WHEN m.device_id IS NULL THEN '' ELSE COALESCE(inv.name_on_clock, '') END, "
         "(m.valid_from <= " +
         t + "::date AND (m.valid_to IS NULL OR m.valid_to >= " + t + "::date)), m.created_at";
}

// first is the index of the mapping's first column, so the ten columns can follow others in a
// wider row.
EmployeeMappingItem ScanMappingItem(const pqxx::row& row, int first) {
  EmployeeMappingItem m;
  m.ID = row[first + 0].c_str();
  m.DeviceID = db::GetOptStr(row[first + 1]);
  m.DeviceName = row[first + 2].c_str();
  m.ClockUserCode = row[first + 3].c_str();
  m.EmployeeID = row[first + 4].c_str();
  m.ValidFrom = db::GetDate(row[first + 5]);
  m.ValidTo = db::GetOptDate(row[first + 6]);
  m.NameOnClock = row[first + 7].c_str();
  m.IsCurrent = row[first + 8].as<bool>();
  m.CreatedAt = db::GetTime(row[first + 9]);
  return m;
}

Result<std::optional<std::string>> FindMappedEmployee(db::Tx& tx, std::string_view clock_user_code,
                                                      std::string_view device_id, Date date) {
  return db::ScanFirst(
      tx, kFindMapping, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, std::string(clock_user_code),
      std::string(device_id), db::DateParam(date));
}

}  // namespace kestrelon::employee
