/*
 * Serves the six attendance review routes over a shared Service. Plug builds one Handlers holding
 * the service and a raw pointer to the router, whose inScope guard each id route calls before the
 * service acts. Listing routes instead pass the signed-in user's department scope to the service.
 * Service refusals go through kErrors, read failures go to api::serverError, and successes answer
 * 200 with JSON.
 */
#include "attendance/service/handlers.h"

#include "api/respond.h"
#include "log/log.h"

namespace kestrelon::attendance {

namespace {

// Service failures: plain validation sentences are answered 400 with their
// text, everything else is logged and answered 500 with the fixed sentence.
const api::ErrorMap kErrors{};

constexpr std::string_view kDayTable = "attendance_days";
constexpr std::string_view kExceptionTable = "attendance_exceptions";
// The day list without dates covers the last two weeks.
constexpr std::chrono::days kDefaultLookback{14};

struct ResolveBody {
  std::string ResolutionType;
  std::string ResolutionReason;
};

struct BulkResolveBody {
  std::vector<std::string> ExceptionIDs;
  std::string ResolutionType;
  std::string ResolutionReason;
};

// The body of every successful write: {"status": <status>}, with the bulk route adding its count.
Json Status(std::string_view status) {
  Json j = Json::object();
  j["status"] = status;
  return j;
}

// Serializes each item with models::ToJson; what an empty list becomes is left to ListOrNull.
template <class T>
Json ListJSON(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(models::ToJson(item));
  return ListOrNull(std::move(out));
}

// The listing scope of the signed-in user, or an answered 500.
std::optional<std::vector<std::string>> ListingScope(http::Context& c, const Service& svc) {
  auto scope = svc.ScopeFor(api::currentActor(c));
  if (!scope) {
    // A scope failure is logged with method and path; the caller must stop at the nullopt because
    // the answer is already sent.
    log::Plain(c.Method() + " " + c.Path() + ": " + scope.error().text());
    api::errorJSON(c, 500, "failed to resolve department scope");
    return std::nullopt;
  }
  return std::move(*scope);
}

}  // namespace

void Handlers::handleListDays(http::Context& c) const {
  auto scope = ListingScope(c, *svc);
  if (!scope) return;
  // A missing or unreadable date takes its default.
  const Date today = svc->Today();
  // With neither date given the range runs from fourteen days before the service's today through
  // today; the status filter goes through as given.
  const Date start = ParseDate(c.Query("start_date")).value_or(today - kDefaultLookback);
  const Date end = ParseDate(c.Query("end_date")).value_or(today);
  auto days = svc->ListDays(*scope, start, end, c.Query("status"));
  if (!days) return api::serverError(c, days.error());
  c.JSON(200, ListJSON(*days));
}

void Handlers::handleGetDay(http::Context& c) const {
  auto id = api::userID(c);
  if (!id) return;
  // The guard runs before the day is read, so an out-of-scope id never reaches GetDayDetail.
  if (!router->inScope(c, kDayTable, *id)) return;
  auto day = svc->GetDayDetail(*id);
  if (!day) {
    // Whatever failed, the day cannot be shown; an outage is still logged.
    if (!Is(day.error(), ErrNoRows())) log::Plain(c.Method() + " " + c.Path() + ": " + day.error().text());
    return api::errorJSON(c, 404, "attendance day not found");
  }
  c.JSON(200, models::ToJson(*day));
}

void Handlers::handleAddAdjustment(http::Context& c) const {
  auto id = api::userID(c);
  if (!id) return;
  // Here scope is checked before the body is decoded, whereas the resolve route decodes first.
  if (!router->inScope(c, kDayTable, *id)) return;
  auto in = api::DecodeBody<AdjustmentInput>(c);
  if (!in) return;
  auto ok =
      svc->AddAdjustment(api::currentActor(c), in->AdjustmentType, in->ReasonCode, in->Payload, *id, in->ReasonText);
  if (!ok) return kErrors.Respond(c, ok.error());
  c.JSON(200, Status("adjustment_added"));
}

void Handlers::handleListExceptions(http::Context& c) const {
  auto scope = ListingScope(c, *svc);
  if (!scope) return;
  auto queue = svc->ListExceptionsQueue(*scope, c.Query("severity"));
  if (!queue) return api::serverError(c, queue.error());
  c.JSON(200, ListJSON(*queue));
}

void Handlers::handleResolveException(http::Context& c) const {
  auto id = api::userID(c);
  if (!id) return;
  auto body = api::DecodeBody<ResolveBody>(c, [](models::Decoder& d, ResolveBody& b) {
    d.Text("resolution_type", b.ResolutionType);
    d.Text("resolution_reason", b.ResolutionReason);
  });
  if (!body) return;
  if (!router->inScope(c, kExceptionTable, *id)) return;
  auto ok = svc->ResolveException(api::currentActor(c), body->ResolutionType, body->ResolutionReason, *id);
  if (!ok) return kErrors.Respond(c, ok.error());
  c.JSON(200, Status("resolved"));
}

void Handlers::handleBulkResolve(http::Context& c) const {
  auto body = api::DecodeBody<BulkResolveBody>(c, [](models::Decoder& d, BulkResolveBody& b) {
    d.UuidList("exception_ids", b.ExceptionIDs);
    d.Text("resolution_type", b.ResolutionType);
    d.Text("resolution_reason", b.ResolutionReason);
  });
  if (!body) return;
  // An empty list, or one longer than kMaxBulkResolve, is refused before any scope check; the
  // service repeats this bound.
  if (body->ExceptionIDs.empty() || body->ExceptionIDs.size() > kMaxBulkResolve) {
    return api::errorJSON(c, 400, kBulkCountText);
  }
  const models::Actor actor = api::currentActor(c);
  // Admins skip the per-id guard; for others the first id out of scope ends the request, and the
  // service checks scope again under its row locks.
  if (!actor.IsAdmin()) {
    for (const auto& id : body->ExceptionIDs) {
      if (!router->inScope(c, kExceptionTable, id)) return;
    }
  }
  auto n = svc->BulkResolveExceptions(actor, body->ExceptionIDs, body->ResolutionType, body->ResolutionReason);
  if (!n) return kErrors.Respond(c, n.error());
  Json out = Status("resolved");
  // Counts only exceptions this call moved from open to resolved; already resolved or repeated ids
  // are not counted.
  out["resolved_count"] = *n;
  c.JSON(200, out);
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc), &r});
  r.Handle("GET /attendance/days", h, &Handlers::handleListDays);
  r.Handle("GET /attendance/days/:id", h, &Handlers::handleGetDay);
  r.Handle("POST /attendance/days/:id/adjustments", h, &Handlers::handleAddAdjustment);
  r.Handle("GET /attendance/exceptions", h, &Handlers::handleListExceptions);
  r.Handle("POST /attendance/exceptions/:id/resolve", h, &Handlers::handleResolveException);
  r.Handle("POST /attendance/exceptions/bulk-resolve", h, &Handlers::handleBulkResolve);
}

}  // namespace kestrelon::attendance
