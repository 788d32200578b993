/*
 * Defines the manager's sentinel errors and turns errors into HTTP answers. Each sentinel is a
 * function-local static, so every call returns the same object for Is to compare against.
 * Problem::From tests the known errors in a fixed order and otherwise answers 500 with the error's
 * own text; WriteProblem sends a Problem's status and body as JSON.
 */
#include "appliance/manager/errors.h"

#include "appliance/credential/credential.h"
#include "appliance/datadir/datadir.h"

namespace kestrelon::appliance::manager {

namespace {
constexpr size_t kOutputTail = 4000;
}

const Error& ErrNotSignedIn() {
  static const Error e = Error::Sentinel("sign in required");
  return e;
}
const Error& ErrPermissionDenied() {
  static const Error e = Error::Sentinel("permission denied");
  return e;
}
const Error& ErrStepUpFailed() {
  static const Error e = Error::Sentinel("password confirmation failed");
  return e;
}
const Error& ErrAPIUnavailable() {
  static const Error e = Error::Sentinel("the Brindlemar API is unavailable");
  return e;
}

Problem Problem::HTTP(int status, std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return {status, std::move(body)};
}

Problem Problem::CLI(const std::string& summary, const std::string& output) {
  Json body = Json::object();
  body["error"] = summary;
  // Only the tail is kept: a 10000-byte output sends its last 4000 bytes, from offset 6000 on.
  body["output"] = output.size() > kOutputTail ? output.substr(output.size() - kOutputTail) : output;
  return {422, std::move(body)};
}

Problem Problem::From(const Error& e) {
  if (Is(e, ErrNotSignedIn())) return HTTP(401, ErrNotSignedIn().text());
  if (Is(e, ErrPermissionDenied())) return HTTP(403, ErrPermissionDenied().text());
  if (Is(e, ErrStepUpFailed())) {
    Json body = Json::object();
    body["step_up"] = "failed";
    body["error"] = ErrStepUpFailed().text();
    return {401, std::move(body)};
  }
  // A credential lockout becomes 429 with the lockout error's text.
  if (Is(e, credential::ErrLockedOut())) return HTTP(429, credential::ErrLockedOut().text());
  if (Is(e, ErrAPIUnavailable())) {
    Json body = Json::object();
    body["api"] = "unavailable";
    body["error"] = ErrAPIUnavailable().text();
    return {503, std::move(body)};
  }
  // A missing item answers 404 with a fixed message rather than the error's own text.
  if (Is(e, ErrNotExist())) return HTTP(404, "not found");
  return HTTP(500, e.text());
}

void WriteProblem(http::Context& c, const Problem& p) { c.JSON(p.status, p.body); }

}  // namespace kestrelon::appliance::manager
