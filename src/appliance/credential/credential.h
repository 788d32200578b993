// The recovery credential: its Argon2id hash as stored under the data
// directory, verification in constant time, and the failure limiter that
// locks verification after repeated wrong attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::appliance::credential {

// "the recovery credential is incorrect"
const Error& ErrIncorrect();
// "too many failed attempts; try again in 15 minutes"
const Error& ErrLockedOut();
// "stored recovery credential hash is malformed"
const Error& ErrMalformed();

// Parameters of a new hash (memory in KiB).
struct Params {
  uint32_t memoryKiB = 64 * 1024;
  uint32_t iterations = 3;
  uint32_t parallelism = 4;
  size_t saltLength = 16;
  size_t keyLength = 32;
};

// A parsed stored hash: "argon2id$v=19$m=M,t=T,p=P$SALT$HASH", salt and hash
// in standard base64 without padding.
struct StoredHash {
  uint32_t memoryKiB = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
  std::string salt;
  std::string hash;
};

// Parses the stored text (trimmed first); ErrMalformed when it is not exactly
// that form with version 19 and a non-empty hash.
Result<StoredHash> ParseHash(std::string_view text);
// A new stored text for a credential, with a random salt.
Result<std::string> HashCredential(std::string_view credential, const Params& params = {});
// Derives Argon2id from the candidate with the stored salt and parameters and
// compares in constant time.
Result<bool> Matches(const StoredHash& stored, std::string_view candidate);

// At most kMaxFailures failures within kWindow; reaching that many locks for
// kLockTime. Safe for concurrent use.
class Limiter {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::minutes kLockTime{15};

  bool Locked(Instant now) const;
  void RecordFailure(Instant now);
  // Empties the failure list; the lock time stays.
  void RecordSuccess();

 private:
  mutable std::mutex mu_;
  std::vector<Instant> failures_;
  std::optional<Instant> lockedAt_;
};

// Verifies candidates against the hash file at path, through a limiter.
class Verifier {
 public:
  Verifier(std::string path, TimeSource now);

  // None on a match. ErrLockedOut while locked (the candidate is not looked
  // at); ErrIncorrect on a mismatch or a missing file (a failure is recorded);
  // ErrMalformed for a bad stored hash; the read error for an unreadable file.
  Status Verify(std::string_view candidate);
  bool Exists() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  TimeSource now_;
  Limiter limiter_;
  // One derivation at a time: each holds the hash's whole memory cost (64 MiB
  // at the usual parameters), so concurrent attempts must not multiply it.
  std::mutex derive_;
};

}  // namespace kestrelon::appliance::credential
