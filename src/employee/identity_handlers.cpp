// Routes of clock identities, punches and the activity of one employee.
#include "api/respond.h"
#include "common/text.h"
#include "employee/handlers.h"

namespace kestrelon::employee {

namespace {

// A missing device_id leaves DeviceID empty, which maps the code on every device.
struct MappingBody {
  std::optional<std::string> DeviceID;
  std::string ClockUserCode;
};

// PunchTime is optional so that an absent field and a zero time can both be rejected as missing.
struct PunchBody {
  std::optional<Instant> PunchTime;
  std::string Direction;
  std::string Reason;
};

struct VoidBody {
  std::string Reason;
};

Json StatusOK() {
  Json j = Json::object();
  j["status"] = "ok";
  return j;
}

}  // namespace

// The LEFT JOINs keep manual punches with no raw punch; their device_name is then empty. $1 is the
// employee id, and punch_time is the only sort offered.
api::PagedQuery employeePunchPage(const std::string& employeeID) {
  api::PagedQuery q;
  q.base =
      "SELECT pe.id, pe.punch_time, pe.direction, pe.is_void, pe.source, COALESCE(d.name, '') AS device_name, "
      "pe.raw_punch_id AS raw_id, pe.created_at "
      "FROM punch_events pe LEFT JOIN clock_raw_punches r ON r.id = pe.raw_punch_id "
      "LEFT JOIN devices d ON d.id = r.device_id WHERE pe.employee_id = $1::uuid";
  q.args = {employeeID};
  q.sorts = {{"time", "punch_time"}};
  q.search = {"direction", "source", "device_name"};
  q.defaultSort = "punch_time";
  return q;
}

void Handlers::handleListMappings(http::Context& c) const {
  auto id = employeeInScope(c);
  if (!id) return;
  auto items = svc->ListMappings(*id);
  if (!items) return api::serverError(c, items.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*items)));
}

// The code is trimmed before mapping, and a code that trims to empty answers 400 before any
// database work. A nonexistent employee comes back from the service as not found, so it answers
// 404.
void Handlers::handleCreateMapping(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto body = api::DecodeBody<MappingBody>(c, [](models::Decoder& d, MappingBody& b) {
    d.Uuid("device_id", b.DeviceID);
    d.Text("clock_user_code", b.ClockUserCode);
  });
  if (!body) return;
  // Mapped trimmed, as creation maps it: a code of blanks is no code.
  const std::string code(TrimSpace(body->ClockUserCode));
  if (code.empty()) return api::errorJSON(c, 400, "clock user code is required");
  if (auto ok = svc->MapClockUserCode(api::currentActor(c), body->DeviceID, code, *id); !ok) {
    return employeeError(c, ok.error());
  }
  c.JSON(200, StatusOK());
}

void Handlers::handleEndMapping(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid employee id");
  if (!id) return;
  auto mapping = api::pathUUID(c, "mappingId", "invalid mapping id");
  if (!mapping) return;
  // An absent, zero or unreadable end date (or body) means today.
  std::optional<Date> end;
  if (auto body = c.BodyJSON()) {
    models::Decoder d(*body);
    std::optional<Date> given;
    d.Day("end_date", given);
    // Only a day that was read successfully, is present and is not the zero date sets end.
    // Anything else leaves it empty, so value_or falls back to the service's today.
    if (auto read = d.Finish(given); read && *read && **read != models::kZeroDate) end = **read;
  }
  // Failures answer through api::clientError. EndMapping looks the mapping up by both ids, so a
  // mapping belonging to another employee, or any failed lookup, becomes not found.
  if (auto ok = svc->EndMapping(api::currentActor(c), end.value_or(svc->Today()), *id, *mapping); !ok) {
    return api::clientError(c, ok.error());
  }
  c.JSON(200, StatusOK());
}

// Same split as the employee list: a page parameter selects the paged SQL, and its absence returns
// the whole list.
void Handlers::handleListPunches(http::Context& c) const {
  auto id = employeeInScope(c);
  if (!id) return;
  if (!c.Query("page").empty()) return api::pagedQuery(c, svc->pool(), employeePunchPage(*id));
  auto items = svc->ListPunches(*id);
  if (!items) return api::serverError(c, items.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*items)));
}

void Handlers::handleAddPunch(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto body = api::DecodeBody<PunchBody>(c, [](models::Decoder& d, PunchBody& b) {
    d.Time("punch_time", b.PunchTime);
    d.Text("direction", b.Direction);
    d.Text("reason", b.Reason);
  });
  if (!body) return;
  // Both checks run before the service. Direction is passed on unchecked for AddManualPunch to
  // judge.
  if (!body->PunchTime || IsZero(*body->PunchTime)) return api::errorJSON(c, 400, "punch_time is required");
  if (body->Reason.empty()) return api::errorJSON(c, 400, "reason is required");
  auto punch = svc->AddManualPunch(api::currentActor(c), *body->PunchTime, body->Direction, *id, body->Reason);
  if (!punch) return employeeError(c, punch.error());
  c.JSON(200, models::ToJson(*punch));
}

// The id is a punch id checked as a UUID. Voiding needs a non-empty reason.
void Handlers::handleVoidPunch(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid punch id");
  if (!id) return;
  auto body = api::DecodeBody<VoidBody>(c, [](models::Decoder& d, VoidBody& b) { d.Text("reason", b.Reason); });
  if (!body) return;
  if (body->Reason.empty()) return api::errorJSON(c, 400, "reason is required");
  if (auto ok = svc->VoidPunch(api::currentActor(c), body->Reason, *id); !ok) return employeeError(c, ok.error());
  c.JSON(200, StatusOK());
}

// Activity requires the admin role instead of the scope check used by the other read routes.
void Handlers::handleListActivity(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto events = svc->ListActivity(*id);
  if (!events) return api::serverError(c, events.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*events)));
}

}  // namespace kestrelon::employee
