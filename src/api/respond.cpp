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
  if (IsDatabaseError(err) || err.kind() == ErrorKind::kWrapped || err.cause() != nullptr) {
    serverError(c, err);
    return;
  }
  errorJSON(c, 400, err.text());
}

const SessionUser* currentUser(const http::Context& c) { return c.Get<SessionUser>("user"); }

bool requireAdmin(http::Context& c) {
  const SessionUser* u = currentUser(c);
  if (u != nullptr && u->role == "admin") return true;
  forbidden(c);
  return false;
}

bool adminOnly(http::Context& c) { return requireAdmin(c); }

std::optional<std::string> userID(http::Context& c) {
  auto id = ParseUUID(c.Param("id"));
  if (!id) {
    errorJSON(c, 400, "invalid id");
    return std::nullopt;
  }
  return id;
}

}  // namespace kestrelon::api
