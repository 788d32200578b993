// The manager's error values and the error writer: every error answer is a
// JSON object with Content-Type "application/json".
#pragma once

#include <expected>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "http/context.h"

namespace kestrelon::appliance::manager {

// "sign in required" (401)
const Error& ErrNotSignedIn();
// "permission denied" (403)
const Error& ErrPermissionDenied();
// "password confirmation failed" (401, with "step_up": "failed")
const Error& ErrStepUpFailed();
// "the Brindlemar API is unavailable" (503, with "api": "unavailable")
const Error& ErrAPIUnavailable();

inline constexpr std::string_view kCSRFMessage = "missing or invalid CSRF token; reload the page";

// An error answer: its status and body.
struct Problem {
  int status = 500;
  Json body;

  // An HTTP error carrying its own status and message: {"error": message}.
  static Problem HTTP(int status, std::string message);
  // The CLI failed: 422 {"error": summary, "output": the last 4000 bytes}.
  static Problem CLI(const std::string& summary, const std::string& output);
  // The error writer's table for an error value (anything unknown: 500 with
  // the error's text).
  static Problem From(const Error& e);
};

template <class T>
using Answer = std::expected<T, Problem>;

inline std::unexpected<Problem> Refuse(Problem p) { return std::unexpected<Problem>(std::move(p)); }
inline std::unexpected<Problem> Refuse(int status, std::string message) {
  return std::unexpected<Problem>(Problem::HTTP(status, std::move(message)));
}
inline std::unexpected<Problem> Refuse(const Error& e) { return std::unexpected<Problem>(Problem::From(e)); }

void WriteProblem(http::Context& c, const Problem& p);

}  // namespace kestrelon::appliance::manager
