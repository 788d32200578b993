/*
 * Creates random session tokens and the SHA-256 hex digest under which each session is stored.
 */
#include "auth/token.h"

#include <exception>

#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::auth {

Result<std::string> NewSessionToken() {
  try {
    return HexEncode(RandomBytes(32));
  } catch (const std::exception& e) {
    return Fail(Error::WrapText(std::string("failed to generate session token: ") + e.what(), Error::Plain(e.what())));
  }
}

// Unkeyed SHA-256 of the token text, so the same token always maps to the same session id.
std::string TokenDigest(std::string_view token) { return Sha256Hex(token); }

}  // namespace kestrelon::auth
