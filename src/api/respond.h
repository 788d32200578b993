// The shared responders that give every error the API answers itself the same
// JSON shape {"error": text}, and the guards handlers call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "common/error.h"
#include "http/context.h"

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

// The acting user stored by the session check, or nullptr before it.
const SessionUser* currentUser(const http::Context& c);

// True when the acting user's role is exactly "admin"; otherwise answers like
// forbidden and returns false.
bool requireAdmin(http::Context& c);
// The same test and answer; used by the user administration handlers.
bool adminOnly(http::Context& c);

// The path parameter "id" as a canonical UUID; otherwise answers 400
// {"error": "invalid id"} and returns nullopt.
std::optional<std::string> userID(http::Context& c);

}  // namespace kestrelon::api
