// The shared responders that give every error the API answers itself the same
// JSON shape {"error": text}, and the guards handlers call.
#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "common/error.h"
#include "http/context.h"
#include "models/codec.h"
#include "models/users.h"

namespace kestrelon::api {

inline constexpr std::string_view kServerErrorText = "something went wrong; please try again";

// {"error": text} with the status.
void errorJSON(http::Context& c, int status, std::string_view text);

// 403 {"error": "forbidden"}.
void forbidden(http::Context& c);
// 404 {"error": "not found"}.
void notFound(http::Context& c);
// Writes "METHOD PATH: error" through the plain logger, then answers 500 with
// the fixed sentence kServerErrorText.
void serverError(http::Context& c, const Error& err);
// A plain validation error of a service is answered 400 with its text; an
// error that is or wraps a database error or "no rows", or that wraps any
// cause, goes to serverError.
void clientError(http::Context& c, const Error& err);

// How an area answers its failed operations, written once per area:
//   const api::ErrorMap kErrors{{&ErrNotFound(), 404, "not found"}, {&ErrTaken(), 409}};
//   if (!res) return kErrors.Respond(c, res.error());
// The first case the error is (or wraps) answers with its status and text (the
// error's own text when the case gives none). Otherwise a plain validation
// error answers 400 with its text, and every other error (database, "no
// rows", a wrapped cause) is logged once through the plain logger as
// "METHOD PATH: error" and answered 500 with the fixed sentence (or the
// area's own 500 text).
class ErrorMap {
 public:
  struct Case {
    const Error* error;
    int status;
    std::string_view text = {};
  };
  struct Options {
    std::string_view serverText = kServerErrorText;
    // Some areas keep their internal failures out of the log altogether.
    bool logServerErrors = true;
  };
  ErrorMap(std::initializer_list<Case> cases = {}) : ErrorMap(cases, Options{}) {}
  ErrorMap(std::initializer_list<Case> cases, Options opts) : cases_(cases), opts_(opts) {}

  void Respond(http::Context& c, const Error& err) const;

 private:
  std::vector<Case> cases_;
  Options opts_;
};

// The one decoder of request bodies: the body read as JSON and decoded as T by
// models::FromJson<T> (keys in any letter case, unknown keys ignored, a member
// of the wrong type refused). A body that is not JSON or does not decode is
// answered 400 {"error": invalidText} and nullopt returned.
template <class T>
std::optional<T> DecodeBody(http::Context& c, std::string_view invalidText = "invalid request body") {
  if (auto body = c.BodyJSON()) {
    if (auto v = models::FromJson<T>(*body)) return std::move(*v);
  }
  errorJSON(c, 400, invalidText);
  return std::nullopt;
}

// The same for a body record of one handler, read by `fill`:
//   auto b = api::DecodeBody<StatusBody>(c, [](models::Decoder& d, StatusBody& b) { d.Text("status", b.Status); });
template <class T, class Fill>
  requires std::invocable<Fill, models::Decoder&, T&>
std::optional<T> DecodeBody(http::Context& c, Fill fill, std::string_view invalidText = "invalid request body") {
  if (auto body = c.BodyJSON()) {
    models::Decoder d(*body);
    T v{};
    fill(d, v);
    if (auto r = d.Finish(std::move(v))) return std::move(*r);
  }
  errorJSON(c, 400, invalidText);
  return std::nullopt;
}

// The signed-in user stored by the session check, or nullptr before it.
const models::User* currentUser(const http::Context& c);
// The signed-in user as the acting user of a service call (empty before the
// session check).
models::Actor currentActor(const http::Context& c);

// True when the acting user's role is exactly "admin"; otherwise answers like
// forbidden and returns false.
bool requireAdmin(http::Context& c);
// The same test and answer; used by the user administration handlers.
bool adminOnly(http::Context& c);

// The path parameter "id" as a canonical UUID; otherwise answers 400
// {"error": "invalid id"} and returns nullopt.
std::optional<std::string> userID(http::Context& c);
// The path parameter `name` as a canonical UUID; otherwise answers 400
// {"error": invalidText} and returns nullopt.
std::optional<std::string> pathUUID(http::Context& c, std::string_view name, std::string_view invalidText);

}  // namespace kestrelon::api
