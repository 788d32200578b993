/*
 * Binds the device and unmapped-punch HTTP routes to their services. Each handler first requires
 * an admin, then parses the path id or the body, calls one service method, and turns a failure
 * into a status through an error map. The maps match sentinel errors by address, and any other
 * error gets the map's default answer. List routes given a non-empty page query parameter go to
 * the generic paged query instead of the service's fixed list. Plug builds one Handlers value
 * holding the services and registers every route against it.
 */
#include "clock/http/handlers.h"

#include "api/paged.h"
#include "api/respond.h"
#include "clock/device_lock.h"
#include "clockpoller/poller.h"
#include "common/text.h"
#include "common/uuid.h"

namespace kestrelon::clock {

namespace {

constexpr std::string_view kInvalidDeviceID = "invalid device id";
// Probe and sync-time answer this shorter message for a malformed id. The other device routes use
// "invalid device id".
constexpr std::string_view kInvalidID = "invalid id";

// Device routes map a missing device to 404, and a held device lock or a full clock-talk gate to
// 409.
const api::ErrorMap kDeviceErrors{
    {&ErrNotFound(), 404},
    {&ErrDeviceBusy(), 409},
    {&ErrTooManyClockTalks(), 409},
};

// No embedded poller answers 500. An inactive device or a failed poll answers 502, and the failed
// poll's text is the poll's own message.
const api::ErrorMap kCollectErrors{
    {&ErrPollerNotConfigured(), 500},
    {&ErrDeviceBusy(), 409},
    {&ErrTooManyClockTalks(), 409},
    {&ErrNotFound(), 404},
    {&clockpoller::ErrDeviceInactive(), 502},
    {&ErrCollectFailed(), 502},
};

// Plain validation errors answer 400; the rest are internal failures.
const api::ErrorMap kQueueErrors{};

// The quick mapping's failures are internal ones, except an employee that
// does not exist (as the employee register's own mapping route answers it).
const api::ErrorMap kQuickMapErrors{{&employee::ErrNotFound(), 404}};

// is_active decodes into an optional, so a body without it reaches the service as absent: inactive
// on registration, unchanged on update.
std::optional<DeviceSettings> DecodeSettings(http::Context& c) {
  return api::DecodeBody<DeviceSettings>(c, [](models::Decoder& d, DeviceSettings& b) {
    d.Text("name", b.Name);
    d.Text("ip_address", b.IPAddress);
    d.Int("tcp_port", b.TCPPort);
    d.Int("device_code", b.DeviceCode);
    d.Text("location_label", b.LocationLabel);
    d.Bool("is_active", b.IsActive);
  });
}

void StatusOK(http::Context& c) { c.JSON(200, Json{{"status", "ok"}}); }

// The group a queue request names: a code and optionally a device.
struct GroupBody {
  std::string ClockUserCode;
  std::optional<std::string> DeviceID;
  std::string Reason;
};

std::optional<GroupBody> DecodeGroup(http::Context& c) {
  return api::DecodeBody<GroupBody>(c, [](models::Decoder& d, GroupBody& b) {
    d.Text("clock_user_code", b.ClockUserCode);
    // The device id decodes into an optional and is passed to the unmapped service as it is,
    // absent or not.
    d.Uuid("device_id", b.DeviceID);
    d.Text("reason", b.Reason);
  });
}

struct MapBody {
  // The code, device and validity window of one unmapped group, filled by handleMapUnmapped's
  // decoder.
  UnmappedMappingTarget Target;
  std::string EmployeeID;
};

struct BulkMapBody {
  // Every item of a bulk request is mapped to the one EmployeeID.
  std::vector<UnmappedMappingTarget> Items;
  std::string EmployeeID;
};

struct DeviceUserBody {
  std::string ClockUserCode;
  std::string EmployeeID;
};

// The answer of the map and bulk-map routes; compiled_count is the number the unmapped service
// returned.
void Compiled(http::Context& c, int64_t n) { c.JSON(200, Json{{"status", "ok"}, {"compiled_count", n}}); }

}  // namespace

void Handlers::handleListDevices(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto list = svc.devices->List();
  if (!list) return kDeviceErrors.Respond(c, list.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

// A body that cannot be decoded has already been answered inside DecodeSettings, so the handler
// only returns. Validation failures come back from Register as plain errors and take the map's
// default answer.
void Handlers::handleRegisterDevice(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto in = DecodeSettings(c);
  if (!in) return;
  auto d = svc.devices->Register(api::currentActor(c), std::move(*in));
  if (!d) return kDeviceErrors.Respond(c, d.error());
  c.JSON(200, models::ToJson(*d));
}

void Handlers::handleGetDevice(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // pathUUID answers a malformed id itself, with the given message, before any database read.
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  auto d = svc.devices->GetDevice(*id);
  if (!d) return kDeviceErrors.Respond(c, d.error());
  c.JSON(200, models::ToJson(*d));
}

void Handlers::handleUpdateDevice(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  auto in = DecodeSettings(c);
  if (!in) return;
  // The answer is the row re-read after the commit, not the submitted settings.
  auto d = svc.devices->UpdateDeviceWithActive(api::currentActor(c), *id, std::move(*in));
  if (!d) return kDeviceErrors.Respond(c, d.error());
  c.JSON(200, models::ToJson(*d));
}

void Handlers::handleSetDeviceActive(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  constexpr std::string_view kRequired = "is_active is required";
  // The body decodes into an optional flag so that a missing is_active can be told apart from
  // false. Both a failed decode and a body without the field answer "is_active is required".
  auto body = api::DecodeBody<std::optional<bool>>(
      c, [](models::Decoder& d, std::optional<bool>& active) { d.Bool("is_active", active); }, kRequired);
  if (!body) return;
  if (!*body) return api::errorJSON(c, 400, kRequired);
  const bool active = **body;
  if (auto ok = svc.devices->SetDeviceActive(api::currentActor(c), active, *id); !ok) {
    return kDeviceErrors.Respond(c, ok.error());
  }
  // Echoes the flag that was written, whether or not it changed.
  c.JSON(200, Json{{"status", "updated"}, {"is_active", active}});
}

void Handlers::handleProbeDevice(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidID);
  if (!id) return;
  // A clock failure comes back inside the result, with success false, and still answers 200. Only
  // database failures reach the error map.
  auto res = svc.devices->Probe(*id);
  if (!res) return kDeviceErrors.Respond(c, res.error());
  c.JSON(200, ToJson(*res));
}

void Handlers::handleSyncDeviceTime(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidID);
  if (!id) return;
  // Needs the actor because SyncTime writes its own audit event. A held device lock answers 409
  // through kDeviceErrors.
  auto res = svc.devices->SyncTime(api::currentActor(c), *id);
  if (!res) return kDeviceErrors.Respond(c, res.error());
  c.JSON(200, ToJson(*res));
}

void Handlers::handleCollectDevice(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  // Uses kCollectErrors rather than kDeviceErrors, so a poller that is not configured, an inactive
  // device and a failed poll get their own statuses.
  if (auto ok = svc.devices->CollectNow(*id); !ok) return kCollectErrors.Respond(c, ok.error());
  c.JSON(200, Json{{"status", "collected"}});
}

void Handlers::handleListDeviceOutages(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  auto list = svc.devices->ListDeviceOutages(*id);
  if (!list) return kDeviceErrors.Respond(c, list.error());
  // The service answers an empty list for an unknown device, so this route does not answer 404 for
  // a well-formed id that matches nothing.
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

void Handlers::handleListDeviceUsers(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  auto list = svc.devices->ListDeviceUsers(*id);
  if (!list) return kDeviceErrors.Respond(c, list.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

void Handlers::handleListDevicePunches(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidDeviceID);
  if (!id) return;
  // Any non-empty page parameter switches to the paged query over kDevicePunchPageSQL, with the
  // path id bound as $1. Sorting there accepts "time" for record_time, and search covers code and
  // employee name. Without the parameter, the fixed list of the newest 100 answers.
  if (!c.Query("page").empty()) {
    return api::pagedQuery(c, svc.devices->pool(),
                           api::PagedQuery{.base = kDevicePunchPageSQL,
                                           .args = {*id},
                                           .filters = {},
                                           .sorts = {{"time", "record_time"}},
                                           .search = {"clock_user_code", "employee_name"},
                                           .defaultSort = "record_time"});
  }
  auto list = svc.devices->ListDevicePunches(*id);
  if (!list) return kDeviceErrors.Respond(c, list.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

// The device in the path is not read: the mapping applies on every device.
// The punches the code holds back are released for the worker's next
// compile run, not compiled here.
void Handlers::handleMapDeviceUser(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto b = api::DecodeBody<DeviceUserBody>(c, [](models::Decoder& d, DeviceUserBody& b) {
    d.Text("clock_user_code", b.ClockUserCode);
    d.Uuid("employee_id", b.EmployeeID);
  });
  if (!b) return;
  // Mapped trimmed, as the other mapping routes map it: a code of blanks is
  // no code (a mapping of it would match no punch).
  const std::string code(TrimSpace(b->ClockUserCode));
  if (code.empty()) return api::errorJSON(c, 400, "clock user code is required");
  // std::nullopt as the device maps the code on every device. An unknown employee answers 404, and
  // any other failure takes the map's default answer.
  if (auto ok = svc.employees->MapClockUserCode(api::currentActor(c), std::nullopt, code, b->EmployeeID); !ok) {
    return kQuickMapErrors.Respond(c, ok.error());
  }
  c.JSON(200, Json{{"status", "mapped"}});
}

void Handlers::handleUnmappedStats(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // Stats and the paged lists parse the status strictly. The unpaged queue and punch lists use the
  // lenient parse.
  auto stats = svc.unmapped->GetUnmappedStats(StrictQueueStatus(c.Query("status")));
  if (!stats) return kQueueErrors.Respond(c, stats.error());
  c.JSON(200, ToJson(*stats));
}

void Handlers::handleListUnmapped(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  if (!c.Query("page").empty()) {
    // The parsed status is turned back into its text so it can be bound as $1 of the group page
    // query. The device filter works on device_name.
    const std::string status(StatusText(StrictQueueStatus(c.Query("status"))));
    return api::pagedQuery(c, svc.unmapped->pool(),
                           api::PagedQuery{.base = kUnmappedGroupPageSQL,
                                           .args = {status},
                                           .filters = {{"device", "device_name"}},
                                           .sorts = {{"code", "clock_user_code"},
                                                     {"name", "name_on_clock"},
                                                     {"device", "device_name"},
                                                     {"count", "punch_count"},
                                                     {"first", "first_seen"},
                                                     {"last", "last_seen"}},
                                           .search = {"clock_user_code", "name_on_clock", "device_name"},
                                           .defaultSort = "last_seen"});
  }
  // The unpaged answer is the whole queue together with its KPIs, not a single page.
  auto q = svc.unmapped->GetUnmappedQueueWithKPIs(LenientQueueStatus(c.Query("status")));
  if (!q) return kQueueErrors.Respond(c, q.error());
  c.JSON(200, ToJson(*q));
}

void Handlers::handleListUnmappedPunches(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // The code is used as given, untrimmed, unlike the code in handleMapDeviceUser.
  const std::string code = c.Query("clock_user_code");
  if (code.empty()) return api::errorJSON(c, 400, "clock_user_code is required");
  std::optional<std::string> device;
  // device_id is optional. When present it must parse as a UUID, and the parsed form is what goes
  // to the query, so a malformed id answers 400 instead of matching nothing.
  if (const std::string text = c.Query("device_id"); !text.empty()) {
    device = ParseUUID(text);
    if (!device) return api::errorJSON(c, 400, kInvalidDeviceID);
  }
  if (!c.Query("page").empty()) {
    const std::string status(StatusText(StrictQueueStatus(c.Query("status"))));
    return api::pagedQuery(c, svc.unmapped->pool(),
                           api::PagedQuery{.base = kUnmappedPunchPageSQL,
                                           .args = {code, device, status},
                                           .filters = {},
                                           .sorts = {{"time", "record_time"}},
                                           .search = {"device_name"},
                                           .defaultSort = "record_time"});
  }
  auto list = svc.unmapped->GetRawPunchesForGroup(device, code, LenientQueueStatus(c.Query("status")));
  if (!list) return kQueueErrors.Respond(c, list.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*list)));
}

void Handlers::handlePreviewRecalc(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto b = DecodeGroup(c);
  if (!b) return;
  // Counts the days a mapping of this group would recalculate, without changing anything.
  auto n = svc.unmapped->PreviewRecalcDays(b->DeviceID, b->ClockUserCode);
  if (!n) return kQueueErrors.Respond(c, n.error());
  c.JSON(200, Json{{"days_count", *n}});
}

void Handlers::handleMapUnmapped(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto b = api::DecodeBody<MapBody>(c, [](models::Decoder& d, MapBody& b) {
    d.Text("clock_user_code", b.Target.ClockUserCode);
    d.Uuid("device_id", b.Target.DeviceID);
    d.Uuid("employee_id", b.EmployeeID);
    // The validity window is decoded with the target and passed to the service with it.
    d.Time("valid_from", b.Target.ValidFrom);
    d.Time("valid_to", b.Target.ValidTo);
  });
  if (!b) return;
  auto n = svc.unmapped->ResolveUnmappedMapping(api::currentActor(c), b->Target, b->EmployeeID);
  if (!n) return kQueueErrors.Respond(c, n.error());
  Compiled(c, *n);
}

void Handlers::handleBulkMapUnmapped(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto b = api::DecodeBody<BulkMapBody>(c, [](models::Decoder& d, BulkMapBody& b) {
    d.List("items", b.Items);
    d.Uuid("employee_id", b.EmployeeID);
  });
  if (!b) return;
  // Maps every listed group to one employee in a single service call and answers the total
  // compiled count.
  auto n = svc.unmapped->BulkResolveUnmappedMapping(api::currentActor(c), b->Items, b->EmployeeID);
  if (!n) return kQueueErrors.Respond(c, n.error());
  Compiled(c, *n);
}

void Handlers::handleIgnoreUnmapped(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto b = DecodeGroup(c);
  if (!b) return;
  // Ignoring requires a non-empty reason, checked untrimmed, so a reason of blanks passes.
  // Restoring takes no reason.
  if (b->Reason.empty()) return api::errorJSON(c, 400, "reason is required");
  if (auto ok = svc.unmapped->IgnorePunchGroup(api::currentActor(c), b->DeviceID, b->ClockUserCode, b->Reason); !ok) {
    return kQueueErrors.Respond(c, ok.error());
  }
  StatusOK(c);
}

void Handlers::handleRestoreUnmapped(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto b = DecodeGroup(c);
  if (!b) return;
  if (auto ok = svc.unmapped->RestorePunchGroup(api::currentActor(c), b->DeviceID, b->ClockUserCode); !ok) {
    return kQueueErrors.Respond(c, ok.error());
  }
  StatusOK(c);
}

void Plug(api::Router& r, Services svc) {
  // One immutable Handlers value, holding the services, is shared through the same pointer by
  // every route registered below.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /devices", h, &Handlers::handleListDevices);
  r.Handle("POST /devices", h, &Handlers::handleRegisterDevice);
  r.Handle("GET /devices/:id", h, &Handlers::handleGetDevice);
  r.Handle("PUT /devices/:id", h, &Handlers::handleUpdateDevice);
  r.Handle("PUT /devices/:id/active", h, &Handlers::handleSetDeviceActive);
  r.Handle("POST /devices/:id/probe", h, &Handlers::handleProbeDevice);
  r.Handle("POST /devices/:id/sync-time", h, &Handlers::handleSyncDeviceTime);
  r.Handle("POST /devices/:id/collect", h, &Handlers::handleCollectDevice);
  r.Handle("GET /devices/:id/outages", h, &Handlers::handleListDeviceOutages);
  r.Handle("GET /devices/:id/users", h, &Handlers::handleListDeviceUsers);
  r.Handle("GET /devices/:id/punches", h, &Handlers::handleListDevicePunches);
  r.Handle("POST /devices/:id/mappings", h, &Handlers::handleMapDeviceUser);
  r.Handle("GET /punches/unmapped/stats", h, &Handlers::handleUnmappedStats);
  r.Handle("GET /punches/unmapped", h, &Handlers::handleListUnmapped);
  r.Handle("GET /punches/unmapped/punches", h, &Handlers::handleListUnmappedPunches);
  r.Handle("POST /punches/unmapped/preview-recalc", h, &Handlers::handlePreviewRecalc);
  r.Handle("POST /punches/unmapped/map", h, &Handlers::handleMapUnmapped);
  r.Handle("POST /punches/unmapped/bulk-map", h, &Handlers::handleBulkMapUnmapped);
  r.Handle("POST /punches/unmapped/ignore", h, &Handlers::handleIgnoreUnmapped);
  r.Handle("POST /punches/unmapped/restore", h, &Handlers::handleRestoreUnmapped);
}

}  // namespace kestrelon::clock
