// Recovery sessions: tokens signed with the appliance's session-signing key.
// A token is base64url(payload) "." base64url(HMAC-SHA-256(key, first part)),
// the payload being {"k": kind, "e": expiry in Unix seconds, "n": nonce}.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::appliance::recovery {

inline constexpr std::string_view kKindRecovery = "recovery";

class Signer {
 public:
  // keyPath: the file holding the key as hexadecimal text.
  Signer(std::string keyPath, TimeSource now);

  // A token of that kind valid for ttl from now.
  Result<std::string> Issue(std::string_view kind, std::chrono::seconds ttl);
  // True for a token of that kind whose signature matches and whose expiry
  // lies strictly after the current Unix second.
  bool Valid(std::string_view token, std::string_view kind);

  // The key, loaded once: read from the file, or (when the file is missing,
  // unreadable, not hexadecimal or shorter than 32 bytes) 32 random bytes
  // written there as 64 lower-case hexadecimal digits and a newline, mode 0600.
  Result<std::string> Key();

 private:
  std::string keyPath_;
  TimeSource now_;
  std::mutex mu_;
  std::optional<std::string> key_;
};

}  // namespace kestrelon::appliance::recovery
