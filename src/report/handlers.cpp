/*
 * Report, audit and notification handlers built on Service. Each handler first parses and checks
 * its query parameters, answering 400 on bad input. It then resolves the user's department scope
 * where the report needs it, calls the service and answers with JSON. The audit routes require an
 * administrator first. Plug builds one shared Handlers holding the service and a router pointer,
 * whose location gives site-local days.
 */
#include "report/handlers.h"

#include "api/respond.h"
#include "common/text.h"
#include "common/uuid.h"
#include "log/log.h"

namespace kestrelon::report {

namespace {

constexpr std::string_view kScopeFailed = "failed to resolve department scope";
// Shared by every paging failure, whichever of page or page_size was wrong.
constexpr std::string_view kPageBounds = "page must be positive and page_size must be between 1 and 200";

// Capping page at a million also bounds the offset at (1000000 - 1) * 200, far inside int64_t.
constexpr int64_t kMaxPage = 1000000;
constexpr int64_t kMaxPageSize = 200;
constexpr int64_t kDefaultPageSize = 100;
// The default limit for the unpaged audit listing; the service falls back to the same number for
// out-of-range limits.
constexpr int64_t kDefaultLimit = 200;

// The scope of the signed-in user, or an answer of 500 with the reports' own
// sentence (the cause logged once).
std::optional<Scope> ReportScope(http::Context& c, const Service& svc) {
  auto scope = svc.ScopeFor(api::currentActor(c));
  if (!scope) {
    // The cause is logged with the method and path, while the client receives only the fixed
    // sentence kScopeFailed.
    log::Plain(c.Method() + " " + c.Path() + ": " + scope.error().text());
    api::errorJSON(c, 500, kScopeFailed);
    return std::nullopt;
  }
  return std::move(*scope);
}

// A query date that may be absent: nullopt inside means absent; the outer
// nullopt means the answer 400 `invalidText` was sent.
std::optional<std::optional<Date>> OptionalDate(http::Context& c, std::string_view name,
                                                std::string_view invalidText) {
  const std::string text = c.Query(name);
  // An empty parameter counts as absent, so ?from= is the same as leaving from out.
  if (text.empty()) return std::optional<Date>();
  auto date = ParseDate(text);
  if (!date) {
    api::errorJSON(c, 400, invalidText);
    return std::nullopt;
  }
  return std::optional<Date>(*date);
}

// The optional department_id filter, with the same convention.
std::optional<std::optional<std::string>> OptionalDepartment(http::Context& c) {
  const std::string text = c.Query("department_id");
  if (text.empty()) return std::optional<std::string>();
  auto id = ParseUUID(text);
  if (!id) {
    api::errorJSON(c, 400, "invalid department_id");
    return std::nullopt;
  }
  return std::optional<std::string>(*id);
}

}  // namespace

void Handlers::handleNotifications(http::Context& c) const {
  auto list = svc->GetNotifications(api::currentActor(c));
  if (!list) return api::serverError(c, list.error());
  c.JSON(200, ToJsonArray(*list));
}

void Handlers::handleDailyReport(http::Context& c) const {
  // Defaults to today's date in the site zone, read from the replaceable clock now.
  Date date = router->loc.DateOf(now());
  if (const std::string text = c.Query("date"); !text.empty()) {
    auto parsed = ParseDate(text);
    if (!parsed) return api::errorJSON(c, 400, "date must be YYYY-MM-DD");
    date = *parsed;
  }
  auto scope = ReportScope(c, *svc);
  if (!scope) return;
  auto items = svc->GetDailyAttendanceSummary(*scope, date);
  if (!items) return api::serverError(c, items.error());
  c.JSON(200, ToJsonArray(*items));
}

void Handlers::handleAttendanceSummary(http::Context& c) const {
  // Both dates are checked for presence before parsing, so OptionalDate below can only yield a
  // present date and the double dereference always has a value.
  if (c.Query("from").empty() || c.Query("to").empty()) {
    return api::errorJSON(c, 400, "from and to dates (YYYY-MM-DD) are required");
  }
  auto from = OptionalDate(c, "from", "from must be YYYY-MM-DD");
  if (!from) return;
  auto to = OptionalDate(c, "to", "to must be YYYY-MM-DD");
  if (!to) return;
  auto department = OptionalDepartment(c);
  if (!department) return;
  auto scope = ReportScope(c, *svc);
  if (!scope) return;
  auto items = svc->GetPeriodAttendanceSummary(*scope, **from, **to, *department);
  if (!items) return api::serverError(c, items.error());
  c.JSON(200, ToJsonArray(*items));
}

void Handlers::handleExceptionsSummary(http::Context& c) const {
  auto from = OptionalDate(c, "from", "from must be YYYY-MM-DD");
  if (!from) return;
  auto to = OptionalDate(c, "to", "to must be YYYY-MM-DD");
  if (!to) return;
  auto department = OptionalDepartment(c);
  if (!department) return;
  auto scope = ReportScope(c, *svc);
  if (!scope) return;
  // Unlike the period summary, either bound may be absent here, and it is passed on as an
  // optional.
  auto items = svc->GetExceptionsSummary(*scope, *from, *to, *department);
  if (!items) return api::serverError(c, items.error());
  c.JSON(200, ToJsonArray(*items));
}

void Handlers::handleListAudit(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  AuditFilter f;
  f.Action = c.Query("action");
  f.EntityType = c.Query("entity_type");
  f.Actor = c.Query("actor");
  f.Search = c.Query("search");

  // Only the presence of page selects paging. With it, the answer is an object carrying the total;
  // without it, the answer is a bare array capped by limit.
  const bool paged = !c.Query("page").empty();
  int64_t page = 1;
  int64_t pageSize = kDefaultPageSize;
  if (paged) {
    auto p = ParseInt(c.Query("page"));
    const std::string sizeText = c.Query("page_size");
    // page_size defaults to 100 when absent. For example, page 3 with page_size 50 gives Limit 50
    // and Offset 100.
    auto s = sizeText.empty() ? std::optional<int64_t>(kDefaultPageSize) : ParseInt(sizeText);
    if (!p || *p < 1 || *p > kMaxPage || !s || *s < 1 || *s > kMaxPageSize) {
      return api::errorJSON(c, 400, kPageBounds);
    }
    page = *p;
    pageSize = *s;
    f.Limit = pageSize;
    f.Offset = (page - 1) * pageSize;
  } else {
    // A limit that is not a number lists the default; the service brings any
    // other out-of-range limit back to it.
    f.Limit = ParseInt(c.Query("limit")).value_or(kDefaultLimit);
  }

  // Dates are calendar days of the site: from its first local midnight up to
  // the midnight that ends `to`.
  auto from = OptionalDate(c, "from", "from must be YYYY-MM-DD");
  if (!from) return;
  auto to = OptionalDate(c, "to", "to must be YYYY-MM-DD");
  if (!to) return;
  // From is the local midnight that starts the from day. To is exclusive in the query, so the
  // midnight after the to day includes all of it; equal from and to dates cover exactly one local
  // day.
  if (*from) f.From = router->loc.StartOfDay(**from);
  if (*to) f.To = router->loc.StartOfDay(**to + std::chrono::days{1});

  auto events = svc->ListAuditEvents(f);
  if (!events) return api::serverError(c, events.error());
  Json items = Json::array();
  for (const auto& e : *events) items.push_back(models::ToJson(e));
  // The unpaged form answers without counting, which saves the second query.
  if (!paged) return c.JSON(200, items);

  // The count reruns the same filter without limit and offset, so total is every matching event,
  // not the length of this page.
  auto total = svc->CountAuditEvents(f);
  if (!total) return api::serverError(c, total.error());
  c.JSON(200, JsonObject()
                  .Set("items", std::move(items))
                  .Set("total", *total)
                  .Set("page", page)
                  .Set("page_size", pageSize)
                  .Take());
}

void Handlers::handleAuditFacets(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto facets = svc->GetAuditFacets();
  if (!facets) return api::serverError(c, facets.error());
  c.JSON(200, ToJson(*facets));
}

void Handlers::handleGetAudit(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  // An id that is not a number answers 400; a well-formed id with no event answers 404.
  auto id = ParseInt(c.Param("id"));
  if (!id) return api::errorJSON(c, 400, "invalid event id");
  auto event = svc->GetAuditEvent(*id);
  if (!event) return api::serverError(c, event.error());
  if (!*event) return api::notFound(c);
  c.JSON(200, models::ToJson(**event));
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  // Handlers keep a raw pointer to r, so the router must outlive every route plugged here.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc), &r});
  r.Handle("GET /notifications", h, &Handlers::handleNotifications);
  r.Handle("GET /reports/daily", h, &Handlers::handleDailyReport);
  r.Handle("GET /reports/attendance-summary", h, &Handlers::handleAttendanceSummary);
  r.Handle("GET /reports/exceptions-summary", h, &Handlers::handleExceptionsSummary);
  r.Handle("GET /audit", h, &Handlers::handleListAudit);
  r.Handle("GET /audit/facets", h, &Handlers::handleAuditFacets);
  r.Handle("GET /audit/:id", h, &Handlers::handleGetAudit);
}

}  // namespace kestrelon::report
