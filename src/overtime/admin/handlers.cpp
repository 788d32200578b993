/*
 * HTTP handlers for the overtime routes: each reads the path id, query or JSON body, applies its
 * guard, calls the Service and writes the JSON answer or an error. Rule writes first pass
 * requireAdmin. A flag decision passes the router's row-scope guard for its flag. A pre-approval
 * creation checks that a non-administrator's employee is in scope before the service runs its own
 * check. Plug builds one Handlers value holding the service and the router and registers all nine
 * routes against it.
 */
#include "overtime/admin/handlers.h"

#include "api/respond.h"
#include "log/log.h"

namespace kestrelon::overtime {

namespace {

// The rule routes: a validation sentence 400, a missing rule 404, anything
// else 500 with the area's own sentence.
const api::ErrorMap kRuleErrors({{&ErrRuleNotFound(), 404}}, {"failed to save overtime rule"});

// The table the row-scope guard in handleDecideFlag checks the flag id against.
constexpr std::string_view kFlagTable = "overtime_flags";

struct ActiveBody {
  std::optional<bool> IsActive;
};

// Copied field for field into FlagDecision; the decision word, the reason rule and the minutes
// range are checked in Service::DecideFlag.
struct DecisionBody {
  std::string Decision;
  int ApprovedMinutes = 0;
  std::string Reason;
};

struct PreApprovalBody {
  std::string EmployeeID;
  std::string WorkDate;  // "YYYY-MM-DD"
  std::string CategoryCode;
  int PreApprovedMinutes = 0;
  std::string Notes;
};

// Wraps one value in a one-member object, e.g. Member("status", "decided") gives
// {"status":"decided"}.
Json Member(std::string_view key, Json value) {
  Json j = Json::object();
  j[std::string(key)] = std::move(value);
  return j;
}

template <class T>
Json ListJSON(const std::vector<T>& items) {
  return ListOrNull(models::ToJsonList(items));
}

// A query date that does not read counts as absent.
std::optional<Date> QueryDate(const http::Context& c, std::string_view name) { return ParseDate(c.Query(name)); }

}  // namespace

// Only the exact value "1" includes inactive rules; "true" or "yes" lists the active ones only.
void Handlers::handleListRules(http::Context& c) const {
  auto rules = svc->ListRules(c.Query("include_inactive") == "1");
  if (!rules) return api::serverError(c, rules.error());
  c.JSON(200, ListJSON(*rules));
}

void Handlers::handleCreateRule(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto rule = api::DecodeBody<models::OvertimeRule>(c);
  if (!rule) return;
  auto stored = svc->CreateRule(api::currentActor(c), std::move(*rule));
  if (!stored) return kRuleErrors.Respond(c, stored.error());
  c.JSON(200, models::ToJson(*stored));
}

void Handlers::handleUpdateRule(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  auto rule = api::DecodeBody<models::OvertimeRule>(c);
  if (!rule) return;
  rule->ID = *id;
  auto stored = svc->UpdateRule(api::currentActor(c), std::move(*rule));
  if (!stored) return kRuleErrors.Respond(c, stored.error());
  c.JSON(200, models::ToJson(*stored));
}

void Handlers::handleSetRuleActive(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  constexpr std::string_view kRequired = "is_active is required";
  auto body = api::DecodeBody<ActiveBody>(
      c, [](models::Decoder& d, ActiveBody& b) { d.Bool("is_active", b.IsActive); }, kRequired);
  if (!body) return;
  // A body that decodes but has no is_active gets the same sentence as one that cannot be decoded.
  if (!body->IsActive) return api::errorJSON(c, 400, kRequired);
  if (auto ok = svc->SetRuleActive(api::currentActor(c), *body->IsActive, *id); !ok) {
    return kRuleErrors.Respond(c, ok.error());
  }
  c.JSON(200, Member("is_active", *body->IsActive));
}

void Handlers::handleListFlags(http::Context& c) const {
  // A scope failure is logged with method and path, and the client gets only a generic sentence
  // instead of the error text.
  auto scope = svc->ScopeFor(api::currentActor(c));
  if (!scope) {
    log::Plain(c.Method() + " " + c.Path() + ": " + scope.error().text());
    return api::errorJSON(c, 500, "failed to resolve department scope");
  }
  // The status query is passed as it is; an empty or missing one lists every status.
  auto flags = svc->ListFlagsQueue(*scope, c.Query("status"));
  if (!flags) return api::serverError(c, flags.error());
  c.JSON(200, ListJSON(*flags));
}

void Handlers::handleDecideFlag(http::Context& c) const {
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  auto body = api::DecodeBody<DecisionBody>(c, [](models::Decoder& d, DecisionBody& b) {
    d.Text("decision", b.Decision);
    d.Int("approved_minutes", b.ApprovedMinutes);
    d.Text("reason", b.Reason);
  });
  if (!body) return;
  // The guard runs after decoding, so a malformed body is refused before the flag's scope is
  // looked at.
  if (!router->inScope(c, kFlagTable, *id)) return;
  const FlagDecision decision{body->Decision, body->ApprovedMinutes, body->Reason};
  // Every service error, database failures included, goes through clientError.
  if (auto ok = svc->DecideFlag(api::currentActor(c), decision, *id); !ok) return api::clientError(c, ok.error());
  c.JSON(200, Member("status", "decided"));
}

void Handlers::handleListPreApprovals(http::Context& c) const {
  auto scope = svc->ScopeFor(api::currentActor(c));
  if (!scope) return api::serverError(c, scope.error());
  // An unreadable from or to drops that bound instead of failing the request.
  auto list = svc->ListPreApprovals(*scope, QueryDate(c, "from"), QueryDate(c, "to"));
  if (!list) return api::serverError(c, list.error());
  c.JSON(200, ListJSON(*list));
}

void Handlers::handleCreatePreApproval(http::Context& c) const {
  auto body = api::DecodeBody<PreApprovalBody>(c, [](models::Decoder& d, PreApprovalBody& b) {
    d.Uuid("employee_id", b.EmployeeID);
    d.Text("work_date", b.WorkDate);
    d.Text("category_code", b.CategoryCode);
    d.Int("pre_approved_minutes", b.PreApprovedMinutes);
    d.Text("notes", b.Notes);
  });
  if (!body) return;
  auto workDate = ParseDate(body->WorkDate);
  if (!workDate) return api::errorJSON(c, 400, "invalid work_date (use YYYY-MM-DD)");
  const models::Actor actor = api::currentActor(c);
  // Administrators skip the check. An employee outside the scope answers 404, so it looks the same
  // as an unknown one.
  if (!actor.IsAdmin()) {
    auto in = svc->IsEmployeeInScope(actor, body->EmployeeID);
    if (!in) {
      log::Plain(c.Method() + " " + c.Path() + ": " + in.error().text());
      return api::errorJSON(c, 500, "failed to check scope");
    }
    if (!*in) return api::notFound(c);
  }
  models::OvertimePreApproval p;
  p.EmployeeID = body->EmployeeID;
  p.WorkDate = *workDate;
  p.CategoryCode = body->CategoryCode;
  p.PreApprovedMinutes = body->PreApprovedMinutes;
  p.Notes = body->Notes;
  auto stored = svc->CreatePreApproval(actor, std::move(p));
  if (!stored) return api::clientError(c, stored.error());
  c.JSON(200, models::ToJson(*stored));
}

void Handlers::handleDeletePreApproval(http::Context& c) const {
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  if (auto ok = svc->DeletePreApproval(api::currentActor(c), *id); !ok) return api::clientError(c, ok.error());
  c.JSON(200, Member("status", "deleted"));
}

// Every route shares the one Handlers object, which keeps &r, so the router has to outlive it.
void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc), &r});
  r.Handle("GET /overtime/rules", h, &Handlers::handleListRules);
  r.Handle("POST /overtime/rules", h, &Handlers::handleCreateRule);
  r.Handle("PUT /overtime/rules/:id", h, &Handlers::handleUpdateRule);
  r.Handle("PUT /overtime/rules/:id/active", h, &Handlers::handleSetRuleActive);
  r.Handle("GET /overtime/flags", h, &Handlers::handleListFlags);
  r.Handle("POST /overtime/flags/:id/decision", h, &Handlers::handleDecideFlag);
  r.Handle("GET /overtime/pre-approvals", h, &Handlers::handleListPreApprovals);
  r.Handle("POST /overtime/pre-approvals", h, &Handlers::handleCreatePreApproval);
  r.Handle("DELETE /overtime/pre-approvals/:id", h, &Handlers::handleDeletePreApproval);
}

}  // namespace kestrelon::overtime
