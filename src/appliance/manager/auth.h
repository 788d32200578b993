// Who is asking: the recovery session cookie, else the API session checked
// with the attendance API (through a short cache); the CSRF double-submit
// cookie; permissions; and step-up confirmation.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "appliance/auditchain/auditchain.h"
#include "appliance/credential/credential.h"
#include "appliance/manager/apiclient.h"
#include "appliance/recovery/recovery.h"
#include "common/error.h"
#include "common/time.h"
#include "http/context.h"

namespace kestrelon::appliance::manager {

inline constexpr std::string_view kModeRecovery = "recovery";
inline constexpr std::string_view kModeBrindlemar = "brindlemar";
inline constexpr std::string_view kPermView = "appliance.view";
inline constexpr std::string_view kPermManage = "appliance.manage";
inline constexpr std::string_view kRecoveryCookie = "brindlemar_appliance";
inline constexpr std::string_view kApiSessionCookie = "ks_session";
inline constexpr std::string_view kCSRFCookie = "APPLIANCE-XSRF";
inline constexpr std::string_view kCSRFHeader = "X-Appliance-XSRF";
inline constexpr std::string_view kRecoveryActor = "recovery-credential";

// The signed-in party.
struct Principal {
  std::string mode;  // kModeRecovery or kModeBrindlemar
  std::string name;
  std::set<std::string> permissions;
  std::string apiSession;  // the API session value, for step-up (API users only)

  bool Has(std::string_view perm) const { return permissions.contains(std::string(perm)); }
  bool IsRecovery() const { return mode == kModeRecovery; }
  // "recovery-credential" or "user:" and the name.
  std::string Actor() const;
};

// Who-am-I answers by the SHA-256 of the session value, for 30 seconds; the
// whole cache starts afresh when it holds more than 256 entries as one is
// added. Only successful answers are kept, after the admin rule.
class WhoAmICache {
 public:
  static constexpr std::chrono::seconds kTTL{30};
  static constexpr size_t kMaxEntries = 256;

  explicit WhoAmICache(TimeSource now) : now_(std::move(now)) {}
  std::optional<ApiUser> Get(std::string_view session);
  void Put(std::string_view session, ApiUser user);
  size_t size() const;

 private:
  struct Entry {
    ApiUser user;
    Instant expires;
  };
  TimeSource now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The admin rule: role "admin" holds exactly the two appliance permissions.
void ApplyAdminRule(ApiUser& u);

class Authenticator {
 public:
  Authenticator(recovery::Signer& signer, const ApiClient& api, TimeSource now);

  // ErrNotSignedIn, or ErrAPIUnavailable when the API could not answer.
  Result<Principal> Authenticate(const http::Context& c);
  WhoAmICache& cache() { return cache_; }

 private:
  recovery::Signer& signer_;
  const ApiClient& api_;
  WhoAmICache cache_;
};

// Sets the CSRF cookie when it is missing or shorter than 16 characters.
void EnsureCSRFCookie(http::Context& c);
// True when the cookie holds at least 16 characters and the header equals it.
bool CSRFValid(const http::Context& c);

// Step-up confirmation with a purpose; appends "appliance.step_up" to the
// audit chain through the audit callback (not for an empty password).
using AuditFn = std::function<void(std::string_view actor, std::string_view action, std::string_view result,
                                   const AuditDetails& details)>;
Status ConfirmStepUp(const Principal& p, std::string_view password, std::string_view purpose,
                     credential::Verifier& verifier, const ApiClient& api, const AuditFn& audit);

}  // namespace kestrelon::appliance::manager
