/*
 * Issues and checks signed, expiring tokens with an HMAC-SHA-256 key kept in a file. Key() loads
 * the key lazily under a mutex and caches it; when the file holds no usable key, it generates one
 * and persists it. Issue builds a JSON payload of kind, expiry and nonce, then signs its base64url
 * text. Valid checks that signature before decoding anything, then checks the kind and expiry.
 * Both depend on Key(), so a key that cannot be written makes Issue fail and Valid return false.
 */
#include "appliance/recovery/recovery.h"

#include "appliance/datadir/datadir.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"

namespace kestrelon::appliance::recovery {

namespace {

// A key read from the file that decodes to fewer bytes than this is discarded and replaced with a
// new random key.
constexpr size_t kMinKeyBytes = 32;

// Rejects odd lengths and non-hex characters; both letter cases are accepted. For example, "0aFf"
// gives the bytes 0x0a and 0xff, and "" gives an empty string.
std::optional<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Floors to whole seconds, so 1.9 s after the epoch gives 1, and a time before the epoch rounds
// down, not toward zero.
int64_t UnixSeconds(Instant t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

}  // namespace

Signer::Signer(std::string keyPath, TimeSource now) : keyPath_(std::move(keyPath)), now_(std::move(now)) {}

Result<std::string> Signer::Key() {
  // Holding the lock across the read and the generation keeps two concurrent first calls from
  // creating and caching different keys.
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  if (auto text = ReadWholeFile(keyPath_)) {
    // TrimSpace removes the trailing newline that the writer adds.
    if (auto key = HexDecode(TrimSpace(*text)); key && key->size() >= kMinKeyBytes) {
      key_ = std::move(*key);
      return *key_;
    }
  }
  std::string key = RandomBytes(kMinKeyBytes);
  const size_t slash = keyPath_.find_last_of('/');
  // The parent directory is created only when the slash is past position 0, so "key" and "/key"
  // skip MakeDirs.
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MakeDirs(keyPath_.substr(0, slash), 0700); !ok) return Fail("write session key: ", ok.error());
  }
  // When the write fails nothing is cached, so the next call tries again with a different random
  // key.
  if (auto ok = WriteFileAtomic(keyPath_, HexEncode(key) + "\n", 0600); !ok) {
    return Fail("write session key: ", ok.error());
  }
  key_ = std::move(key);
  return *key_;
}

// Example: with now at second 1000 and a ttl of 900 s, "e" is 1900 and the token is valid through
// second 1899. The 12-byte nonce makes two tokens issued in the same second differ.
Result<std::string> Signer::Issue(std::string_view kind, std::chrono::seconds ttl) {
  auto key = Key();
  if (!key) return Fail(key.error());
  Json payload = Json::object();
  payload["k"] = std::string(kind);
  payload["e"] = UnixSeconds(now_()) + ttl.count();
  payload["n"] = Base64URLEncode(RandomBytes(12));
  const std::string first = Base64URLEncode(EncodeEscaped(payload));
  // The MAC covers the base64url text of the payload, not the raw JSON, so Valid can verify it
  // before decoding.
  return first + "." + Base64URLEncode(HmacSha256(*key, first));
}

bool Signer::Valid(std::string_view token, std::string_view kind) {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = token.substr(0, dot);
  auto sig = Base64URLDecode(token.substr(dot + 1));
  if (!sig) return false;
  auto key = Key();
  // SecureEqual compares the signatures before the payload is decoded or parsed, so a payload
  // whose signature does not match never reaches the JSON parser.
  if (!key || !SecureEqual(*sig, HmacSha256(*key, first))) return false;
  auto text = Base64URLDecode(first);
  if (!text) return false;
  auto payload = ParseJson(*text);
  if (!payload || !payload->is_object()) return false;
  const Json* k = FindMember(*payload, "k");
  const Json* e = FindMember(*payload, "e");
  // The kind must match exactly, so a token of another kind signed with the same key is rejected.
  if (k == nullptr || !k->is_string() || k->get<std::string>() != kind) return false;
  if (e == nullptr || !e->is_number_integer()) return false;
  // Strict comparison: at the expiry second itself the token is already invalid.
  return UnixSeconds(now_()) < e->get<int64_t>();
}

}  // namespace kestrelon::appliance::recovery
