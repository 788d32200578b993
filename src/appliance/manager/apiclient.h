// The manager's client of the attendance API: who-am-I, step-up and the
// availability probe. Over HTTPS it requires TLS 1.2 or later, trusts the
// roots in the reverse proxy's local CA root file (when readable) and expects
// the server name BRINDLEMAR_HOSTNAME from runtime.env, which is also sent as
// Host, with Referer and Origin built from it for the API's origin guard.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/datadir/datadir.h"
#include "common/error.h"
#include "common/json.h"

namespace kestrelon::appliance::manager {

// The API's answer to who-am-I.
struct ApiUser {
  std::string username;
  std::string role;
  std::string email;
  std::string displayName;
  std::vector<std::string> permissions;
};

// The base URL split into its parts.
struct BaseURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written (an IPv6 address keeps its brackets)
  int port = 0;        // the default port of the scheme when none is given
};
// Parses the `api` flag's value; an error for anything but an http or https
// URL with a host.
Result<BaseURL> ParseBaseURL(const std::string& url);

class ApiClient {
 public:
  ApiClient(BaseURL base, DataDir dir, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // GET /api/v1/auth/me: the user; ErrNotSignedIn for 401; ErrAPIUnavailable
  // for anything else, a transport failure or an undecodable body.
  Result<ApiUser> WhoAmI(std::string_view session) const;
  // POST /api/v1/auth/step-up: none for 204; ErrStepUpFailed for 400, 401 or
  // 403; ErrLockedOut for 423; ErrAPIUnavailable otherwise.
  Status StepUp(std::string_view session, std::string_view password, std::string_view purpose) const;
  // GET /readyz without a session: true exactly when it answers 200.
  bool Available() const;

  const BaseURL& base() const { return base_; }

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  Result<Reply> Do(const char* method, std::string_view path, std::string_view session,
                   const std::optional<Json>& body) const;

  BaseURL base_;
  DataDir dir_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestrelon::appliance::manager
