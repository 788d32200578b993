// Clock identities: the mapping step, mapping a code, listing and ending an
// employee's mappings.
#include "audit/audit.h"
#include "clock/compile/compile.h"
#include "common/uuid.h"
#include "db/locks.h"
#include "db/scan.h"
#include "employee/mapping.h"
#include "employee/service.h"

namespace kestrelon::employee {

namespace {

// The day the first mapping of a code starts: it covers every earlier punch.
constexpr Date kFirstMappingStart{std::chrono::year{1970} / std::chrono::January / 1};

// Device scope: the same device, or both any-device ($2 null).
constexpr std::string_view kCodeHeld = R"sql(
SELECT EXISTS (SELECT 1 FROM device_user_mappings
               WHERE clock_user_code = $1 AND device_id IS NOT DISTINCT FROM $2::uuid))sql";

constexpr std::string_view kHoldsToday = R"sql(
SELECT EXISTS (SELECT 1 FROM device_user_mappings
               WHERE clock_user_code = $1 AND device_id IS NOT DISTINCT FROM $2::uuid AND employee_id = $3::uuid
                 AND valid_from <= $4::date AND (valid_to IS NULL OR valid_to >= $4::date)))sql";

constexpr std::string_view kClosePrevious = R"sql(
UPDATE device_user_mappings SET valid_to = $3::date - 1
WHERE clock_user_code = $1 AND device_id IS NOT DISTINCT FROM $2::uuid
  AND (valid_to IS NULL OR valid_to >= $3::date))sql";

constexpr std::string_view kInsertMapping = R"sql(
INSERT INTO device_user_mappings (device_id, clock_user_code, employee_id, valid_from, valid_to, created_by)
VALUES ($1::uuid, $2, $3::uuid, $4::date, NULL, NULLIF($5, '')::uuid))sql";

const std::string kSelectMappings = "SELECT " + MappingItemColumns("$2") + " FROM device_user_mappings m " +
                                    std::string(kMappingItemJoins) + R"sql(
WHERE m.employee_id = $1::uuid
ORDER BY m.valid_from DESC, m.created_at DESC, m.id)sql";

constexpr std::string_view kEmployeeExists = "SELECT EXISTS (SELECT 1 FROM employees WHERE id = $1::uuid)";

constexpr std::string_view kMappingCode =
    "SELECT clock_user_code FROM device_user_mappings WHERE id = $1::uuid AND employee_id = $2::uuid";
constexpr std::string_view kEndMapping = "UPDATE device_user_mappings SET valid_to = $2::date WHERE id = $1::uuid";

audit::Event MappingEvent(const Actor& actor, std::string action, std::string entityID, Json values) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = "device_user_mapping";
  ev.EntityID = std::move(entityID);
  ev.NewValues = std::move(values);
  return ev;
}

// Mapping operations on one code run one at a time, so two of them never
// both find the code free or both close the same open mapping; and they hold
// the lock that compilation takes per code, so a punch compiled meanwhile
// either sees the new mapping or is released by it.
Status SerialiseOnCode(db::Tx& tx, std::string_view code) { return db::locks::LockClockUserCode(tx, code); }

}  // namespace

Status MapClockCodeTx(db::Tx& tx, const Actor& actor, const std::optional<std::string>& device, std::string_view code,
                      std::string_view employee, Date today) {
  const std::string c(code);
  const std::string e(employee);
  if (auto ok = SerialiseOnCode(tx, c); !ok) return Fail("failed to read existing mappings: ", ok.error());
  auto held = tx.ExecRow(kCodeHeld, c, device);
  if (!held) return Fail("failed to read existing mappings: ", held.error());
  auto holds = tx.ExecRow(kHoldsToday, c, device, e, db::DateParam(today));
  if (!holds) return Fail("failed to read current mapping: ", holds.error());
  if ((*holds)[0].as<bool>()) return {};
  if (auto ok = tx.Exec(kClosePrevious, c, device, db::DateParam(today)); !ok) {
    return Fail("failed to close previous mapping: ", ok.error());
  }
  const Date from = (*held)[0].as<bool>() ? today : kFirstMappingStart;
  if (auto ok = tx.Exec(kInsertMapping, device, c, e, db::DateParam(from), actor.ID); !ok) {
    return Fail("failed to insert new mapping: ", ok.error());
  }
  // On the device when one is given, else on every device.
  std::optional<std::string_view> on;
  if (device) on = *device;
  if (auto ok = clock::ReleaseUnmappedForMapping(tx, c, on); !ok) {
    return Fail("failed to release held punches: ", ok.error());
  }
  Json values = Json::object();
  values["clock_user_code"] = c;
  values["employee_id"] = e;
  values["valid_from"] = FormatDate(from);
  if (auto ok = audit::LogTx(tx, MappingEvent(actor, "device.mapping.create", c, std::move(values))); !ok) {
    return Fail("audit: ", ok.error());
  }
  return {};
}

Status Service::MapClockUserCode(const Actor& actor, const std::optional<std::string>& device, std::string_view code,
                                 std::string_view employee) const {
  if (!IsUUID(employee)) return Fail(ErrNotFound());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to map clock code: ", tx.error());
  // A code is mapped to an employee that exists (not answered as a failed
  // insert).
  auto exists = tx->ExecRow(kEmployeeExists, std::string(employee));
  if (!exists) return Fail("check employee: ", exists.error());
  if (!(*exists)[0].as<bool>()) return Fail(ErrNotFound());
  if (auto ok = MapClockCodeTx(*tx, actor, device, code, employee, Today()); !ok) return ok;
  if (auto ok = tx->Commit(); !ok) return Fail("failed to map clock code: ", ok.error());
  return {};
}

Result<std::vector<EmployeeMappingItem>> Service::ListMappings(std::string_view employee) const {
  std::vector<EmployeeMappingItem> items;
  if (!IsUUID(employee)) return items;
  auto rows = pool_->Exec(kSelectMappings, std::string(employee), db::DateParam(Today()));
  if (!rows) return Fail("failed to list mappings: ", rows.error());
  for (const auto& row : *rows) {
    // A row that does not decode is left out rather than failing the list.
    try {
      items.push_back(ScanMappingItem(row));
    } catch (...) {
    }
  }
  return items;
}

Status Service::EndMapping(const Actor& actor, Date end, std::string_view employee, std::string_view mapping) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to end mapping: ", tx.error());
  auto code = db::ScanOne(
      *tx, kMappingCode, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, std::string(mapping),
      std::string(employee));
  if (!code) return Fail(ErrNotFound());
  if (auto ok = SerialiseOnCode(*tx, *code); !ok) return Fail("failed to end mapping: ", ok.error());
  if (auto ok = tx->Exec(kEndMapping, std::string(mapping), db::DateParam(end)); !ok) {
    return Fail("failed to end mapping: ", ok.error());
  }
  Json values = Json::object();
  values["valid_to"] = FormatDate(end);
  values["clock_user_code"] = *code;
  if (auto ok = audit::LogTx(*tx, MappingEvent(actor, "device.mapping.end", std::string(mapping), std::move(values)));
      !ok) {
    return Fail("audit: ", ok.error());
  }
  if (auto ok = tx->Commit(); !ok) return Fail("failed to end mapping: ", ok.error());
  return {};
}

}  // namespace kestrelon::employee
