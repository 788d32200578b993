/*
 * Serves the roster and schedule routes over a shared roster Service. Each handler reads the path,
 * query or body, resolves the acting user's department scope or checks the target against it,
 * calls one service method and answers JSON. Service errors go through api::ErrorMap instances,
 * with separate maps giving scope failures their own messages. Plug registers the six routes
 * against one shared, immutable Handlers instance, and the two pattern-writing routes also require
 * an administrator.
 */
#include "roster/handlers.h"

#include "api/respond.h"

namespace kestrelon::roster {

namespace {

const api::ErrorMap kErrors;
// Failures to read the acting user's department scope.
const api::ErrorMap kScopeErrors({}, {"failed to resolve department scope"});
const api::ErrorMap kScopeCheckErrors({}, {"failed to check scope"});

// The body of POST /rosters: a JSON array of assignments.
struct AssignmentList {
  std::vector<models::RosterAssignment> Items;
};

// The body of PUT /employees/:id/schedule/pattern.
struct PatternBody {
  std::vector<models::RosterPattern> Patterns;
};

struct RangeBody {
  std::string Start;
  std::string End;
};

// Wraps one value in a single-key object: Object("status", "saved") gives {"status":"saved"}.
Json Object(std::string_view key, Json value) {
  Json j = Json::object();
  j[std::string(key)] = std::move(value);
  return j;
}

// A query date, or the default when missing or unreadable.
Date QueryDate(const http::Context& c, std::string_view name, Date def) {
  auto d = ParseDate(c.Query(name));
  return d ? *d : def;
}

}  // namespace

}  // namespace kestrelon::roster

// Lets DecodeBody read the POST /rosters body as a bare JSON array instead of an object with named
// fields; a list decoding error is passed on unchanged.
template <>
kestrelon::Result<kestrelon::roster::AssignmentList> kestrelon::models::FromJson<kestrelon::roster::AssignmentList>(
    const Json& j) {
  auto items = FromJsonList<RosterAssignment>(j);
  if (!items) return Fail(items.error());
  return roster::AssignmentList{std::move(*items)};
}

namespace kestrelon::roster {

void Handlers::handleGetRoster(http::Context& c) const {
  // Without dates, the grid covers fifteen days by the service's clock, from a week before today
  // to a week after. The order of the range is not checked here.
  const Date today = svc->Today();
  const Date start = QueryDate(c, "start_date", today - std::chrono::days{7});
  const Date end = QueryDate(c, "end_date", today + std::chrono::days{7});
  auto scope = svc->ScopeFor(api::currentActor(c));
  if (!scope) return kScopeErrors.Respond(c, scope.error());
  auto grid = svc->GetRosterGrid(*scope, start, end);
  if (!grid) return kErrors.Respond(c, grid.error());
  c.JSON(200, models::ToJsonList(*grid));
}

void Handlers::handleSaveRoster(http::Context& c) const {
  auto body = api::DecodeBody<AssignmentList>(c);
  if (!body) return;
  const auto actor = api::currentActor(c);
  // The whole list is checked before anything is written.
  auto inScope = svc->AllInScope(actor, body->Items);
  if (!inScope) return kScopeCheckErrors.Respond(c, inScope.error());
  // A scope miss answers 404, as an absent resource would, and nothing is saved.
  if (!*inScope) return api::notFound(c);
  if (auto ok = svc->SaveAssignments(actor, body->Items); !ok) return kErrors.Respond(c, ok.error());
  c.JSON(200, Object("status", "saved"));
}

void Handlers::handlePublishRoster(http::Context& c) const {
  // start_date and end_date arrive as text and are parsed here, so a bad value gets its own 400
  // message. An end before the start is rejected, while an equal end publishes a single day.
  auto body = api::DecodeBody<RangeBody>(c, [](models::Decoder& d, RangeBody& b) {
    d.Text("start_date", b.Start);
    d.Text("end_date", b.End);
  });
  if (!body) return;
  auto start = ParseDate(body->Start);
  if (!start) return api::errorJSON(c, 400, "invalid start_date");
  auto end = ParseDate(body->End);
  if (!end || *end < *start) return api::errorJSON(c, 400, "invalid end_date");
  const auto actor = api::currentActor(c);
  auto scope = svc->ScopeFor(actor);
  if (!scope) return kScopeErrors.Respond(c, scope.error());
  auto published = svc->PublishRoster(actor, *scope, *start, *end);
  if (!published) return kErrors.Respond(c, published.error());
  c.JSON(200, Object("published_count", *published));
}

void Handlers::handleGetSchedule(http::Context& c) const {
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  // Scope is checked before the schedule is read, and a miss is a 404.
  auto inScope = svc->IsEmployeeInScope(api::currentActor(c), *id);
  if (!inScope) return kScopeCheckErrors.Respond(c, inScope.error());
  if (!*inScope) return api::notFound(c);
  auto schedule = svc->GetSchedule(*id);
  if (!schedule) return kErrors.Respond(c, schedule.error());
  c.JSON(200, ToJson(*schedule));
}

void Handlers::handleSaveRosterPattern(http::Context& c) const {
  // The admin check runs first, so a non-admin is refused before the id or body is looked at.
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  auto body =
      api::DecodeBody<PatternBody>(c, [](models::Decoder& d, PatternBody& b) { d.List("patterns", b.Patterns); });
  if (!body) return;
  if (auto ok = svc->SaveRosterPatterns(api::currentActor(c), body->Patterns, *id); !ok) {
    return kErrors.Respond(c, ok.error());
  }
  c.JSON(200, Object("status", "ok"));
}

void Handlers::handleApplyRosterPattern(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid employee id");
  if (!id) return;
  // An unreadable body or start date is answered 400 without a body.
  std::optional<RangeBody> body;
  // The body is decoded by hand instead of with DecodeBody, so that any decoding failure leaves
  // body empty and falls through to the bare 400 below.
  if (auto j = c.BodyJSON()) {
    models::Decoder d(*j);
    RangeBody b;
    d.Text("from", b.Start);
    d.Text("to", b.End);
    if (auto r = d.Finish(std::move(b))) body = std::move(*r);
  }
  std::optional<Date> from = body ? ParseDate(body->Start) : std::nullopt;
  if (!from) return c.Status(400);
  auto to = ParseDate(body->End);
  // Any unparsable end date gets this message; no check of the range's length or order happens
  // here.
  if (!to) return api::errorJSON(c, 400, "select a range of at most 367 days");
  auto created = svc->ApplyRosterPattern(api::currentActor(c), *id, *from, *to);
  if (!created) return kErrors.Respond(c, created.error());
  c.JSON(200, Object("created", *created));
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  // One Handlers instance holds the service and is shared by all six routes.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /employees/:id/schedule", h, &Handlers::handleGetSchedule);
  r.Handle("PUT /employees/:id/schedule/pattern", h, &Handlers::handleSaveRosterPattern);
  r.Handle("POST /employees/:id/schedule/apply", h, &Handlers::handleApplyRosterPattern);
  r.Handle("GET /rosters", h, &Handlers::handleGetRoster);
  r.Handle("POST /rosters", h, &Handlers::handleSaveRoster);
  r.Handle("POST /rosters/publish", h, &Handlers::handlePublishRoster);
}

}  // namespace kestrelon::roster
