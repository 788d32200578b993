#include "employee/mapping.h"

#include "db/scan.h"

namespace kestrelon::employee {

namespace {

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

Result<std::optional<std::string>> FindMappedEmployee(db::Tx& tx, std::string_view clock_user_code,
                                                      std::string_view device_id, Date date) {
  return db::ScanFirst(
      tx, kFindMapping, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, std::string(clock_user_code),
      std::string(device_id), db::DateParam(date));
}

}  // namespace kestrelon::employee
