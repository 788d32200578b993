/*
 * Works out who a request comes from and guards changes made on its behalf. Authenticate first
 * accepts a recovery cookie that the signer validates, granting both appliance permissions;
 * otherwise it takes the API session cookie, looks it up in WhoAmICache and, on a miss, asks the
 * API, applies the admin rule and caches the answer. EnsureCSRFCookie issues the random
 * double-submit cookie that CSRFValid later compares with a request header. ConfirmStepUp checks a
 * password with the recovery verifier or the API, by the principal's mode, and reports the outcome
 * to the audit callback.
 */
#include "appliance/manager/auth.h"

#include "appliance/manager/errors.h"
#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::appliance::manager {

namespace {
// A CSRF cookie shorter than this counts as absent: EnsureCSRFCookie replaces it and CSRFValid
// refuses it.
constexpr size_t kMinCSRFLength = 16;
// 24 random bytes encode to 32 base64url characters, well above the 16-character minimum.
constexpr size_t kCSRFBytes = 24;
}  // namespace

std::string Principal::Actor() const {
  return IsRecovery() ? std::string(kRecoveryActor) : "user:" + name;
}

std::optional<ApiUser> WhoAmICache::Get(std::string_view session) {
  // The map holds only the digest as its key, not the session value itself.
  const std::string key = Sha256Hex(session);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Expiry is checked only on read; an expired entry is erased here, while one never read again
  // stays until Put clears the map.
  if (now_() >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.user;
}

void WhoAmICache::Put(std::string_view session, ApiUser user) {
  const std::string key = Sha256Hex(session);
  std::lock_guard lock(mu_);
  // The check runs before inserting, so the map can reach 257 entries; the next Put then empties
  // it and leaves one entry.
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_[key] = Entry{std::move(user), now_() + kTTL};
}

size_t WhoAmICache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ApplyAdminRule(ApiUser& u) {
  // Replaces whatever permissions the API listed; users with any other role keep the API's list
  // unchanged.
  if (u.role == "admin") u.permissions = {std::string(kPermView), std::string(kPermManage)};
}

Authenticator::Authenticator(recovery::Signer& signer, const ApiClient& api, TimeSource now)
    : signer_(signer), api_(api), cache_(std::move(now)) {}

Result<Principal> Authenticator::Authenticate(const http::Context& c) {
  // A valid recovery cookie wins even when an API session cookie is also sent, and no API call is
  // made; an invalid one falls through to the API session.
  if (const std::string token = c.Cookie(kRecoveryCookie);
      !token.empty() && signer_.Valid(token, recovery::kKindRecovery)) {
    return Principal{std::string(kModeRecovery), "Recovery credential",
                     {std::string(kPermView), std::string(kPermManage)}, {}};
  }
  const std::string session = c.Cookie(kApiSessionCookie);
  if (session.empty()) return Fail(ErrNotSignedIn());
  // On a cache hit the API is not asked, so a session ended at the API can still authenticate here
  // until its entry expires, up to 30 seconds.
  std::optional<ApiUser> user = cache_.Get(session);
  if (!user) {
    auto fresh = api_.WhoAmI(session);
    // Failures are not cached, so the next request asks the API again.
    if (!fresh) return Fail(fresh.error());
    ApplyAdminRule(*fresh);
    cache_.Put(session, *fresh);
    user = std::move(*fresh);
  }
  Principal p;
  p.mode = std::string(kModeBrindlemar);
  // The name falls back from username to email to displayName, and is empty when all three are.
  p.name = !user->username.empty() ? user->username : !user->email.empty() ? user->email : user->displayName;
  p.permissions.insert(user->permissions.begin(), user->permissions.end());
  // Kept so ConfirmStepUp can forward the password check to the API for this session.
  p.apiSession = session;
  return p;
}

void EnsureCSRFCookie(http::Context& c) {
  // An existing cookie of 16 or more characters is left alone, so the token stays the same across
  // page loads.
  if (c.Cookie(kCSRFCookie).size() >= kMinCSRFLength) return;
  http::Cookie k;
  k.name = std::string(kCSRFCookie);
  k.value = Base64URLEncode(RandomBytes(kCSRFBytes));
  k.path = "/";
  k.sameSite = "Strict";
  // Marked Secure only when the proxy reports the original request as https.
  k.secure = c.Header("X-Forwarded-Proto") == "https";
  c.SetCookie(std::move(k));
}

bool CSRFValid(const http::Context& c) {
  const std::string cookie = c.Cookie(kCSRFCookie);
  if (cookie.size() < kMinCSRFLength) return false;
  return SecureEqual(c.Header(kCSRFHeader), cookie);
}

Status ConfirmStepUp(const Principal& p, std::string_view password, std::string_view purpose,
                     credential::Verifier& verifier, const ApiClient& api, const AuditFn& audit) {
  // A blank or whitespace-only password is refused before any check and leaves no audit entry.
  if (TrimSpace(password).empty()) return Fail(ErrStepUpFailed());
  Status result;
  if (p.IsRecovery()) {
    result = verifier.Verify(password);
    // Only an incorrect password becomes ErrStepUpFailed; other verifier errors pass through
    // unchanged for Problem::From to map.
    if (!result && Is(result.error(), credential::ErrIncorrect())) result = Fail(ErrStepUpFailed());
  } else {
    result = api.StepUp(p.apiSession, password, purpose);
  }
  // Any failure, including an unavailable API, is recorded as "denied".
  audit(p.Actor(), "appliance.step_up", result ? "ok" : "denied", {{"purpose", std::string(purpose)}});
  return result;
}

}  // namespace kestrelon::appliance::manager
