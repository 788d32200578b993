// Session tokens: 32 random bytes as 64 lower-case hex characters. The token
// travels only in the cookie; the database keeps only its SHA-256 digest.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrelon::auth {

[[nodiscard]] Result<std::string> NewSessionToken();
// The session row's id: SHA-256 of the token, lower-case hex.
std::string TokenDigest(std::string_view token);

}  // namespace kestrelon::auth
