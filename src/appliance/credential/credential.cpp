/*
 * Parses and produces Argon2id hash texts of the form "argon2id$v=19$m=..,t=..,p=..$salt$hash" and
 * checks candidates by deriving a key as long as the stored hash and comparing in constant time.
 * Verifier reads the file on each call and consults its Limiter before deriving. It records each
 * mismatch as a failure and runs derivations one at a time under its own mutex.
 */
#include "appliance/credential/credential.h"

#include <argon2.h>

#include "appliance/datadir/datadir.h"
#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::appliance::credential {

namespace {

constexpr int kVersion = 19;

// A decimal number without sign that fits in 32 bits.
std::optional<uint32_t> ParseU32(std::string_view s) {
  // At most ten digits, accumulated in 64 bits so no ten-digit value can overflow before the range
  // check; "4294967296" is rejected.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "key=N" with the given key.
std::optional<uint32_t> Field(std::string_view part, std::string_view key) {
  // "m=65536" with key "m" gives 65536; "m=" and "mx=1" fail.
  if (part.size() <= key.size() + 1 || part.substr(0, key.size()) != key || part[key.size()] != '=') return std::nullopt;
  return ParseU32(part.substr(key.size() + 1));
}

Result<std::string> Derive(std::string_view candidate, const StoredHash& p, size_t length) {
  std::string out(length, '\0');
  const int rc = argon2id_hash_raw(p.iterations, p.memoryKiB, p.parallelism, candidate.data(), candidate.size(),
                                   p.salt.data(), p.salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return PlainError(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

}  // namespace

const Error& ErrIncorrect() {
  static const Error e = Error::Sentinel("the recovery credential is incorrect");
  return e;
}
const Error& ErrLockedOut() {
  static const Error e = Error::Sentinel("too many failed attempts; try again in 15 minutes");
  return e;
}
const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("stored recovery credential hash is malformed");
  return e;
}

Result<StoredHash> ParseHash(std::string_view text) {
  const auto fields = Split(TrimSpace(text), '$');
  // Split on '$', a well-formed text has exactly five fields: name, version, parameters, salt and
  // hash; the parameters must come in the order m, t, p.
  if (fields.size() != 5 || fields[0] != "argon2id") return Fail(ErrMalformed());
  auto version = Field(fields[1], "v");
  if (!version || *version != kVersion) return Fail(ErrMalformed());
  const auto params = Split(fields[2], ',');
  if (params.size() != 3) return Fail(ErrMalformed());
  auto m = Field(params[0], "m");
  auto t = Field(params[1], "t");
  auto p = Field(params[2], "p");
  // The derivation needs at least one pass and one lane (at most 255 lanes).
  if (!m || !t || !p || *t == 0 || *p == 0 || *p > 255) return Fail(ErrMalformed());
  auto salt = Base64RawDecode(fields[3]);
  auto hash = Base64RawDecode(fields[4]);
  if (!salt || !hash || hash->empty()) return Fail(ErrMalformed());
  return StoredHash{*m, *t, *p, std::move(*salt), std::move(*hash)};
}

Result<std::string> HashCredential(std::string_view credential, const Params& params) {
  // The salt is fresh random bytes each time, so hashing one credential twice gives different
  // texts that both match it.
  StoredHash h{params.memoryKiB, params.iterations, params.parallelism, RandomBytes(params.saltLength), {}};
  auto key = Derive(credential, h, params.keyLength);
  if (!key) return Fail(key.error());
  return "argon2id$v=" + std::to_string(kVersion) + "$m=" + std::to_string(h.memoryKiB) +
         ",t=" + std::to_string(h.iterations) + ",p=" + std::to_string(h.parallelism) + "$" +
         Base64RawEncode(h.salt) + "$" + Base64RawEncode(*key);
}

Result<bool> Matches(const StoredHash& stored, std::string_view candidate) {
  // Deriving a key of the stored hash's length makes both sides equal in length, so the comparison
  // depends only on content.
  auto key = Derive(candidate, stored, stored.hash.size());
  if (!key) return Fail(key.error());
  return SecureEqual(*key, stored.hash);
}

bool Limiter::Locked(Instant now) const {
  std::lock_guard lock(mu_);
  // The lock lasts kLockTime from the failure that set it; exactly 15 minutes later the limiter
  // opens again.
  return lockedAt_ && now - *lockedAt_ < kLockTime;
}

void Limiter::RecordFailure(Instant now) {
  std::lock_guard lock(mu_);
  // Failures older than kWindow are dropped first; the tenth within the window sets the lock and
  // empties the list, so counting starts over.
  std::erase_if(failures_, [&](Instant t) { return now - t > kWindow; });
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) >= kMaxFailures) {
    lockedAt_ = now;
    failures_.clear();
  }
}

void Limiter::RecordSuccess() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

Verifier::Verifier(std::string path, TimeSource now) : path_(std::move(path)), now_(std::move(now)) {}

bool Verifier::Exists() const { return PathExists(path_); }

Status Verifier::Verify(std::string_view candidate) {
  // A locked limiter refuses before the file is read or any derivation runs, so attempts while
  // locked cost nothing and add no failures.
  if (limiter_.Locked(now_())) return Fail(ErrLockedOut());
  auto text = ReadWholeFile(path_);
  if (!text) {
    // A missing file counts as a failed attempt and reports ErrIncorrect, the same as a wrong
    // candidate; other read errors record nothing.
    if (!Is(text.error(), ErrNotExist())) return Fail("read recovery credential: ", text.error());
    limiter_.RecordFailure(now_());
    return Fail(ErrIncorrect());
  }
  auto stored = ParseHash(*text);
  // A malformed stored hash, like a derivation error, is returned without recording a failure.
  if (!stored) return Fail(stored.error());
  Result<bool> match = false;
  {
    std::lock_guard lock(derive_);
    match = Matches(*stored, candidate);
  }
  if (!match) return Fail("verify recovery credential: ", match.error());
  if (!*match) {
    limiter_.RecordFailure(now_());
    return Fail(ErrIncorrect());
  }
  limiter_.RecordSuccess();
  return {};
}

}  // namespace kestrelon::appliance::credential
