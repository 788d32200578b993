/*
 * Turns HTTP requests on the period routes into Service calls and JSON answers. Each handler that
 * changes a period first calls requireAdmin, then reads the :id path segment as a UUID and decodes
 * the body. Service failures go through kErrors.Respond, read failures through serverError, and
 * success is a 200 JSON answer. Plug builds one shared Handlers for all six routes, and the
 * transition route hands two of its targets to the lock and reopen calls.
 */
#include "period/handlers.h"

#include "api/respond.h"

namespace kestrelon::period {

namespace {

// Validation sentences of the service are answered 400; an unknown period and
// database failures are the generic server error.
const api::ErrorMap kErrors{};

struct CreateBody {
  std::string Name;
  std::string StartDate;  // "YYYY-MM-DD"
  std::string EndDate;
};

struct TransitionBody {
  std::string To;
  bool Acknowledge = false;
  std::string Reason;
};

struct ReopenBody {
  std::string Reason;
};

// The transition endpoint's targets that stand for lock and reopen.
constexpr std::string_view kToLocked = "locked";
// ReopenPeriod accepts a locked or an exported period, so this target also reopens an exported
// one.
constexpr std::string_view kToReopened = "approved_from_locked";

// The transition route echoes the requested target here, so a reopen through it answers
// "approved_from_locked" while the reopen route answers "reopened".
Json StatusAnswer(std::string_view status) {
  Json j = Json::object();
  j["status"] = status;
  return j;
}

}  // namespace

void Handlers::handleListPeriods(http::Context& c) const {
  auto periods = svc->ListPeriods();
  if (!periods) return api::serverError(c, periods.error());
  c.JSON(200, models::ToJsonList(*periods));
}

void Handlers::handleCreatePeriod(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto body = api::DecodeBody<CreateBody>(c, [](models::Decoder& d, CreateBody& b) {
    d.Text("name", b.Name);
    d.Text("start_date", b.StartDate);
    d.Text("end_date", b.EndDate);
  });
  if (!body) return;
  // Dates are parsed before the service runs, so a malformed date gets a 400 without opening a
  // transaction; whether end comes before start is checked by CreatePeriod.
  auto start = ParseDate(body->StartDate);
  if (!start) return api::errorJSON(c, 400, "invalid start_date (use YYYY-MM-DD)");
  auto end = ParseDate(body->EndDate);
  if (!end) return api::errorJSON(c, 400, "invalid end_date (use YYYY-MM-DD)");
  auto created = svc->CreatePeriod(api::currentActor(c), body->Name, *start, *end);
  if (!created) return kErrors.Respond(c, created.error());
  c.JSON(200, models::ToJson(*created));
}

void Handlers::handleGetReadiness(http::Context& c) const {
  // Readiness needs no admin check; a path id that is no UUID is answered "invalid id", and any
  // service failure, an unknown period included, goes to serverError.
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  auto checklist = svc->GetReadinessChecklist(*id);
  if (!checklist) return api::serverError(c, checklist.error());
  c.JSON(200, ToJson(*checklist));
}

void Handlers::handleTransition(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  auto body = api::DecodeBody<TransitionBody>(c, [](models::Decoder& d, TransitionBody& b) {
    d.Text("to", b.To);
    d.Bool("acknowledge", b.Acknowledge);
    d.Text("reason", b.Reason);
  });
  if (!body) return;
  const models::Actor actor = api::currentActor(c);
  Status ok;
  // "locked" ignores acknowledge and reason, and "approved_from_locked" passes only the reason,
  // which ReopenPeriod requires to be non-blank. Every other target goes to Transition, which
  // checks AllowedMoves, so "exported" is refused there because no status lists it.
  if (body->To == kToLocked) {
    ok = svc->LockPeriod(actor, *id);
  } else if (body->To == kToReopened) {
    ok = svc->ReopenPeriod(actor, body->Reason, *id);
  } else {
    ok = svc->Transition(actor, body->To, body->Acknowledge, *id, body->Reason);
  }
  if (!ok) return kErrors.Respond(c, ok.error());
  c.JSON(200, StatusAnswer(body->To));
}

void Handlers::handleLockPeriod(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  // Locking reads no body; the target status is fixed.
  if (auto ok = svc->LockPeriod(api::currentActor(c), *id); !ok) return kErrors.Respond(c, ok.error());
  c.JSON(200, StatusAnswer("locked"));
}

void Handlers::handleReopenPeriod(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::pathUUID(c, "id", "invalid id");
  if (!id) return;
  auto body = api::DecodeBody<ReopenBody>(c, [](models::Decoder& d, ReopenBody& b) { d.Text("reason", b.Reason); });
  if (!body) return;
  if (auto ok = svc->ReopenPeriod(api::currentActor(c), body->Reason, *id); !ok) {
    return kErrors.Respond(c, ok.error());
  }
  c.JSON(200, StatusAnswer("reopened"));
}

void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  // The Handlers object is immutable and shared by every route, so all handlers see the same
  // service pointer.
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /periods", h, &Handlers::handleListPeriods);
  r.Handle("POST /periods", h, &Handlers::handleCreatePeriod);
  r.Handle("GET /periods/:id/readiness", h, &Handlers::handleGetReadiness);
  r.Handle("POST /periods/:id/transition", h, &Handlers::handleTransition);
  r.Handle("POST /periods/:id/lock", h, &Handlers::handleLockPeriod);
  r.Handle("POST /periods/:id/reopen", h, &Handlers::handleReopenPeriod);
}

}  // namespace kestrelon::period
