/*
 * Handles the database side of device administration: reading devices, and registering, editing
 * and switching them on and off. Reads go to the pool directly or through the store. Each change
 * opens a transaction, runs its statement, writes its audit event with LogTx in the same
 * transaction and only then commits, so a failed audit leaves no change behind. Update and
 * set-active read the device before the transaction starts. This gives ErrNotFound for an unknown
 * id and supplies the old values for the audit.
 */
#include "clock/device/service.h"

#include "audit/audit.h"
#include "clock/device_row.h"
#include "db/scan.h"

namespace kestrelon::clock {

namespace {

// The database fills in the id and both time stamps. Register copies them back into its answer and
// into the audit's new values.
constexpr std::string_view kRegister = R"sql(
INSERT INTO devices (name, ip_address, tcp_port, device_code, location_label, is_active)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id::text, created_at, updated_at)sql";

// The active flag changes only when the request carries one ($7 null keeps it).
constexpr std::string_view kUpdate = R"sql(
UPDATE devices
SET name = $2, ip_address = $3, tcp_port = $4, device_code = $5, location_label = $6,
    is_active = COALESCE($7::boolean, is_active), updated_at = $8
WHERE id = $1::uuid
RETURNING updated_at, is_active)sql";

// Writes the flag unconditionally, so setting an already active device active still moves
// updated_at and is audited.
constexpr std::string_view kSetActive = "UPDATE devices SET is_active = $2, updated_at = $3 WHERE id = $1::uuid";

// Builds the audit event shared by all device changes. An empty actor id leaves ActorID at its
// default instead of storing an empty string. The username is copied either way.
audit::Event DeviceEvent(const models::Actor& actor, std::string action, std::string id) {
  audit::Event ev;
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = "device";
  ev.EntityID = std::move(id);
  return ev;
}

}  // namespace

// Each sentinel is a function-local static, so every call returns the same object. The handlers'
// error maps list these objects by their address.
const Error& ErrPollerNotConfigured() {
  static const Error e = Error::Sentinel("poller not configured");
  return e;
}

const Error& ErrCollectFailed() {
  static const Error e = Error::Sentinel("collection failed");
  return e;
}

// Takes its text from kTooManyClockTalks, the same text the talk gate header declares.
const Error& ErrTooManyClockTalks() {
  static const Error e = Error::Sentinel(kTooManyClockTalks);
  return e;
}

// Delegates with default Options: a 10-second clock timeout, the system clock and at most eight
// clock talks at once.
DeviceService::DeviceService(std::shared_ptr<db::Pool> pool, Zone zone, std::shared_ptr<clockpoller::Poller> poller)
    : DeviceService(std::move(pool), std::move(zone), std::move(poller), Options{}) {}

// pool is copied into pool_ before it is moved into the store, so both hold it. Members initialise
// in declaration order, so opts_ is already set when gate_ reads max_clock_talks.
DeviceService::DeviceService(std::shared_ptr<db::Pool> pool, Zone zone, std::shared_ptr<clockpoller::Poller> poller,
                             Options opts)
    : pool_(pool),
      store_(std::move(pool), std::move(zone)),
      poller_(std::move(poller)),
      opts_(std::move(opts)),
      gate_(std::make_shared<TalkGate>(opts_.max_clock_talks)) {}

Result<std::vector<models::Device>> DeviceService::List() const { return store_.List(); }

// ScanFirst answers a nested result. An outer failure is a database error and is wrapped. An empty
// inner value means no row matched and becomes ErrNotFound.
Result<models::Device> DeviceService::GetDevice(std::string_view id) const {
  auto d = db::ScanFirst(*pool_, kSelectDeviceByID, [](const pqxx::row& r) { return ScanDevice(r); }, std::string(id));
  if (!d) return Fail("failed to read device: ", d.error());
  if (!*d) return Fail(ErrNotFound());
  return std::move(**d);
}

// Settings are normalised and checked before any transaction opens, so a rejected request never
// reaches the database.
Result<models::Device> DeviceService::Register(const models::Actor& actor, DeviceSettings in) const {
  if (auto ok = NormaliseDeviceSettings(in); !ok) return Fail(ok.error());
  models::Device d;
  d.Name = in.Name;
  d.IPAddress = in.IPAddress;
  d.TCPPort = in.TCPPort;
  d.DeviceCode = in.DeviceCode;
  d.LocationLabel = in.LocationLabel;
  d.IsActive = in.IsActive.value_or(false);

  constexpr std::string_view kFailed = "failed to register device: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailed, tx.error());
  auto row = tx->ExecRow(kRegister, d.Name, d.IPAddress, d.TCPPort, d.DeviceCode, d.LocationLabel, d.IsActive);
  if (!row) return Fail(kFailed, row.error());
  d.ID = (*row)[0].c_str();
  d.CreatedAt = db::GetTime((*row)[1]);
  d.UpdatedAt = db::GetTime((*row)[2]);

  audit::Event ev = DeviceEvent(actor, "device.register", d.ID);
  ev.NewValues = models::ToJson(d);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailed, ok.error());
  return d;
}

Result<models::Device> DeviceService::UpdateDeviceWithActive(const models::Actor& actor, std::string_view id,
                                                             DeviceSettings in) const {
  if (auto ok = NormaliseDeviceSettings(in); !ok) return Fail(ok.error());
  auto before = GetDevice(id);
  if (!before) return Fail(before.error());

  constexpr std::string_view kFailed = "failed to update device: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailed, tx.error());
  // The flag is bound as text or as SQL null. Null keeps the stored value through COALESCE in
  // kUpdate. A body with is_active false writes false, while a body without it leaves the flag as
  // it was.
  const std::optional<std::string> active =
      in.IsActive ? std::optional<std::string>(*in.IsActive ? "true" : "false") : std::nullopt;
  auto row = tx->ExecRow(kUpdate, std::string(id), in.Name, in.IPAddress, in.TCPPort, in.DeviceCode,
                         in.LocationLabel, active, db::TimeParam(opts_.now()));
  if (!row) return Fail(kFailed, row.error());

  // The submitted settings with the stored flag and time stamp; the members
  // the request does not set stay empty.
  models::Device submitted;
  submitted.Name = in.Name;
  submitted.IPAddress = in.IPAddress;
  submitted.TCPPort = in.TCPPort;
  submitted.DeviceCode = in.DeviceCode;
  submitted.LocationLabel = in.LocationLabel;
  // Column 0 is updated_at and column 1 is is_active, in the order of kUpdate's RETURNING clause.
  submitted.UpdatedAt = db::GetTime((*row)[0]);
  submitted.IsActive = (*row)[1].as<bool>();

  audit::Event ev = DeviceEvent(actor, "device.update", std::string(id));
  ev.PreviousValues = models::ToJson(*before);
  ev.NewValues = models::ToJson(submitted);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailed, ok.error());
  // Answers a fresh read so the caller sees every stored column, not only the submitted ones. A
  // failure of this read is returned even though the update has already committed.
  return GetDevice(id);
}

// The read before the transaction gives ErrNotFound for unknown ids and supplies the old flag for
// the audit. The UPDATE's affected row count is not read.
Status DeviceService::SetDeviceActive(const models::Actor& actor, bool active, std::string_view id) const {
  auto before = GetDevice(id);
  if (!before) return Fail(before.error());

  constexpr std::string_view kFailed = "failed to update device status: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailed, tx.error());
  if (auto r = tx->Exec(kSetActive, std::string(id), active, db::TimeParam(opts_.now())); !r) {
    return Fail(kFailed, r.error());
  }
  audit::Event ev = DeviceEvent(actor, "device.set_active", std::string(id));
  // Only the flag is recorded, before and after, not the whole device.
  ev.PreviousValues = Json{{"is_active", before->IsActive}};
  ev.NewValues = Json{{"is_active", active}};
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailed, ok.error());
  return {};
}

}  // namespace kestrelon::clock
