#include "api/respond.h"

#include "common/uuid.h"
#include "log/log.h"

namespace kestrelon::api {

namespace {

// True when the error or any of its causes is a database failure or the
// "no rows" result of a single-row query.
bool IsDatabaseError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kDatabase || e->kind() == ErrorKind::kNoRows) return true;
  }
  return false;
}

// A failure that is not a user-facing sentence: a database failure anywhere
// in the chain, or an error that wraps a cause.
bool IsInternal(const Error& err) {
  return IsDatabaseError(err) || err.kind() == ErrorKind::kWrapped || err.cause() != nullptr;
}

}  // namespace

void errorJSON(http::Context& c, int status, std::string_view text) {
  Json body = Json::object();
  body["error"] = text;
  c.JSON(status, body);
}

void forbidden(http::Context& c) { errorJSON(c, 403, "forbidden"); }

void notFound(http::Context& c) { errorJSON(c, 404, "not found"); }

void serverError(http::Context& c, const Error& err) {
  log::Plain(c.Method() + " " + c.Path() + ": " + err.text());
  errorJSON(c, 500, kServerErrorText);
}

void clientError(http::Context& c, const Error& err) {
  if (IsInternal(err)) {
    serverError(c, err);
    return;
  }
  errorJSON(c, 400, err.text());
}

void ErrorMap::Respond(http::Context& c, const Error& err) const {
  for (const Case& k : cases_) {
    if (k.error != nullptr && Is(err, *k.error)) return errorJSON(c, k.status, k.text.empty() ? err.text() : k.text);
  }
  if (!IsInternal(err)) return errorJSON(c, 400, err.text());
  if (opts_.logServerErrors) log::Plain(c.Method() + " " + c.Path() + ": " + err.text());
  errorJSON(c, 500, opts_.serverText);
}

const models::User* currentUser(const http::Context& c) { return c.Get<models::User>("user"); }

models::Actor currentActor(const http::Context& c) {
  const models::User* u = currentUser(c);
  return u == nullptr ? models::Actor{} : models::ActorOf(*u);
}

bool requireAdmin(http::Context& c) {
  const models::User* u = currentUser(c);
  if (u != nullptr && u->Role == "admin") return true;
  forbidden(c);
  return false;
}

bool adminOnly(http::Context& c) { return requireAdmin(c); }

std::optional<std::string> userID(http::Context& c) { return pathUUID(c, "id", "invalid id"); }

std::optional<std::string> pathUUID(http::Context& c, std::string_view name, std::string_view invalidText) {
  auto id = ParseUUID(c.Param(name));
  if (!id) {
    errorJSON(c, 400, invalidText);
    return std::nullopt;
  }
  return id;
}

}  // namespace kestrelon::api
