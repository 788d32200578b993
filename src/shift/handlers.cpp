/*
 * Maps the HTTP routes for shift templates, holidays and absence codes onto the shared Service. A
 * list handler calls the service and answers the list as JSON. A write handler checks
 * administrator rights first, then the path id, then the body, and answers with the object the
 * service returns. Service errors go through kErrors, which maps not-found to 404 and in-use to
 * 409 with a fixed message. Plug builds one Handlers value around the Service and binds all twelve
 * routes to its methods.
 */
#include "shift/handlers.h"

#include "api/respond.h"

namespace kestrelon::shift {

namespace {

// The apostrophe of "today’s" is U+2019.
const api::ErrorMap kErrors{
    {&ErrNotFound(), 404},
    {&ErrInUse(), 409, "cannot deactivate a shift template used by today\u2019s or a future roster"},
};

constexpr std::string_view kInvalidShiftID = "invalid shift template id";
constexpr std::string_view kInvalidHolidayID = "invalid holiday id";
constexpr std::string_view kInvalidAbsenceCodeID = "invalid absence code id";
constexpr std::string_view kInvalidDate = "invalid date, expected YYYY-MM-DD";

// Only "1" and "true" include inactive rows.
Inactive InactiveParam(const http::Context& c) {
  // Any other value, including a missing parameter, "0" or "TRUE", leaves inactive rows out.
  const std::string v = c.Query("include_inactive");
  return v == "1" || v == "true" ? Inactive::kInclude : Inactive::kExclude;
}

// {"is_active": boolean}: missing, null, another type or a body that does
// not decode are all "is_active is required".
std::optional<bool> DecodeActive(http::Context& c) {
  // The third argument is the answer DecodeBody gives when the body does not decode. It matches
  // the missing-key answer below, so both cases look the same to the client.
  auto body = api::DecodeBody<std::optional<bool>>(
      c, [](models::Decoder& d, std::optional<bool>& active) { d.Bool("is_active", active); }, "is_active is required");
  if (!body) return std::nullopt;
  // The body decoded, but Bool left the optional empty, so a 400 with the same message is written
  // here.
  if (!*body) {
    api::errorJSON(c, 400, "is_active is required");
    return std::nullopt;
  }
  // The outer deref takes the decoded body and the inner one takes the bool known to be present.
  return **body;
}

// The answer echoes the requested value rather than a value read back from the database.
void Updated(http::Context& c, bool active) {
  Json out = Json::object();
  out["status"] = "updated";
  out["is_active"] = active;
  c.JSON(200, out);
}

// The holiday body: {"date": "YYYY-MM-DD", "name", "is_observed"}.
struct HolidayBody {
  // The date is kept as text so that a bad date gets kInvalidDate from DecodeHoliday instead of a
  // decode failure.
  std::string Date;
  std::string Name;
  bool IsObserved = false;
};

std::optional<models::Holiday> DecodeHoliday(http::Context& c) {
  auto body = api::DecodeBody<HolidayBody>(c, [](models::Decoder& d, HolidayBody& b) {
    d.Text("date", b.Date);
    d.Text("name", b.Name);
    d.Bool("is_observed", b.IsObserved);
  });
  if (!body) return std::nullopt;
  // A date that ParseDate rejects is answered with a 400 here, and the service is never called.
  auto date = ParseDate(body->Date);
  if (!date) {
    api::errorJSON(c, 400, kInvalidDate);
    return std::nullopt;
  }
  models::Holiday h;
  h.Date = *date;
  h.Name = std::move(body->Name);
  h.IsObserved = body->IsObserved;
  return h;
}

template <class T>
Json List(const std::vector<T>& items) {
  return models::ToJsonList(items);
}

}  // namespace

// --- shift templates --------------------------------------------------------

void Handlers::handleListShifts(http::Context& c) const {
  // Lists need no administrator check, unlike every write below.
  auto list = svc->ListTemplates(InactiveParam(c));
  if (!list) return kErrors.Respond(c, list.error());
  c.JSON(200, List(*list));
}

void Handlers::handleCreateShift(http::Context& c) const {
  // Each write checks the admin role before the id and the body, so a non-admin request fails on
  // this check however malformed it is.
  if (!api::requireAdmin(c)) return;
  auto t = api::DecodeBody<models::ShiftTemplate>(c);
  if (!t) return;
  auto created = svc->CreateTemplate(api::currentActor(c), std::move(*t));
  if (!created) return kErrors.Respond(c, created.error());
  c.JSON(200, models::ToJson(*created));
}

void Handlers::handleUpdateShift(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidShiftID);
  if (!id) return;
  auto t = api::DecodeBody<models::ShiftTemplate>(c);
  if (!t) return;
  // The answer is the row the service returns, not the body as it was sent.
  auto stored = svc->UpdateTemplate(api::currentActor(c), *id, std::move(*t));
  if (!stored) return kErrors.Respond(c, stored.error());
  c.JSON(200, models::ToJson(*stored));
}

void Handlers::handleSetShiftActive(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidShiftID);
  if (!id) return;
  auto active = DecodeActive(c);
  if (!active) return;
  // ErrInUse from this call becomes the 409 about today's or a future roster.
  if (auto ok = svc->SetTemplateActive(api::currentActor(c), *active, *id); !ok) {
    return kErrors.Respond(c, ok.error());
  }
  Updated(c, *active);
}

// --- holidays ---------------------------------------------------------------

void Handlers::handleListHolidays(http::Context& c) const {
  // Holidays take no include_inactive parameter; the whole list is asked for.
  auto list = svc->ListHolidays();
  if (!list) return kErrors.Respond(c, list.error());
  c.JSON(200, List(*list));
}

void Handlers::handleCreateHoliday(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto h = DecodeHoliday(c);
  if (!h) return;
  auto created = svc->CreateHoliday(api::currentActor(c), std::move(*h));
  if (!created) return kErrors.Respond(c, created.error());
  c.JSON(200, models::ToJson(*created));
}

void Handlers::handleUpdateHoliday(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidHolidayID);
  if (!id) return;
  auto h = DecodeHoliday(c);
  if (!h) return;
  auto stored = svc->UpdateHoliday(api::currentActor(c), *id, std::move(*h));
  if (!stored) return kErrors.Respond(c, stored.error());
  c.JSON(200, models::ToJson(*stored));
}

void Handlers::handleDeleteHoliday(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidHolidayID);
  if (!id) return;
  if (auto ok = svc->DeleteHoliday(api::currentActor(c), *id); !ok) {
    // Only not-found goes through kErrors. Any other error, even one kErrors knows, is answered as
    // a server error.
    if (Is(ok.error(), ErrNotFound())) return kErrors.Respond(c, ok.error());
    return api::serverError(c, ok.error());
  }
  c.JSON(200, Json{{"status", "deleted"}});
}

// --- absence codes ----------------------------------------------------------

void Handlers::handleListAbsenceCodes(http::Context& c) const {
  // Absence codes follow the shift-template handlers step for step, with their own invalid-id
  // message.
  auto list = svc->ListAbsenceCodes(InactiveParam(c));
  if (!list) return kErrors.Respond(c, list.error());
  c.JSON(200, List(*list));
}

void Handlers::handleCreateAbsenceCode(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto a = api::DecodeBody<models::AbsenceCode>(c);
  if (!a) return;
  auto created = svc->CreateAbsenceCode(api::currentActor(c), std::move(*a));
  if (!created) return kErrors.Respond(c, created.error());
  c.JSON(200, models::ToJson(*created));
}

void Handlers::handleUpdateAbsenceCode(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidAbsenceCodeID);
  if (!id) return;
  auto a = api::DecodeBody<models::AbsenceCode>(c);
  if (!a) return;
  auto stored = svc->UpdateAbsenceCode(api::currentActor(c), *id, std::move(*a));
  if (!stored) return kErrors.Respond(c, stored.error());
  c.JSON(200, models::ToJson(*stored));
}

void Handlers::handleSetAbsenceCodeActive(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", kInvalidAbsenceCodeID);
  if (!id) return;
  auto active = DecodeActive(c);
  if (!active) return;
  if (auto ok = svc->SetAbsenceCodeActive(api::currentActor(c), *active, *id); !ok) {
    return kErrors.Respond(c, ok.error());
  }
  Updated(c, *active);
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  // A single Handlers value is shared by every route and owns the Service pointer.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /shifts", h, &Handlers::handleListShifts);
  r.Handle("POST /shifts", h, &Handlers::handleCreateShift);
  // The ":id" segment is what pathUUID reads under the name "id".
  r.Handle("PUT /shifts/:id", h, &Handlers::handleUpdateShift);
  r.Handle("PUT /shifts/:id/active", h, &Handlers::handleSetShiftActive);
  r.Handle("GET /holidays", h, &Handlers::handleListHolidays);
  r.Handle("POST /holidays", h, &Handlers::handleCreateHoliday);
  r.Handle("PUT /holidays/:id", h, &Handlers::handleUpdateHoliday);
  r.Handle("DELETE /holidays/:id", h, &Handlers::handleDeleteHoliday);
  r.Handle("GET /absence-codes", h, &Handlers::handleListAbsenceCodes);
  r.Handle("POST /absence-codes", h, &Handlers::handleCreateAbsenceCode);
  r.Handle("PUT /absence-codes/:id", h, &Handlers::handleUpdateAbsenceCode);
  r.Handle("PUT /absence-codes/:id/active", h, &Handlers::handleSetAbsenceCodeActive);
}

}  // namespace kestrelon::shift
