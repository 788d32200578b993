/*
 * Talks to the API over HTTP or HTTPS with libcurl for the appliance manager. ParseBaseURL checks
 * the configured base, and Do builds one request per call; for HTTPS it reads the runtime env and
 * the local CA root from the data directory each time. WhoAmI, StepUp and Available send fixed
 * routes through Do and turn the reply status into the manager's errors. Other failures are logged
 * as a warning and reported as the API being unavailable.
 */
#include "appliance/manager/apiclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "appliance/credential/credential.h"
#include "appliance/manager/errors.h"
#include "common/text.h"
#include "log/log.h"

namespace kestrelon::appliance::manager {

namespace {

constexpr std::string_view kMePath = "/api/v1/auth/me";
constexpr std::string_view kStepUpPath = "/api/v1/auth/step-up";
// The API's unauthenticated readiness route: 200 while its database answers.
constexpr std::string_view kReadyPath = "/readyz";
constexpr std::string_view kSessionCookie = "ks_session";

void GlobalInit() {
  static std::once_flag once;
  // call_once makes curl_global_init run exactly once before any handle is created, even when
  // several threads construct clients or parse URLs together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's write callback: appends each chunk to the string given as write data and reports it
// all consumed, since a smaller count aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The bytes a cookie value may hold (RFC 6265 cookie-octet); others are dropped
// so a value can never add a header or another cookie.
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Controls, space, '"', ',', ';', '\' and bytes above 0x7E are dropped, so "a;b c" is sent as
    // "abc".
    if (c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
        (c >= 0x5D && c <= 0x7E)) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A host name fit for a URL, a header and a TLS server name: letters, digits,
// dots, dashes and underscores only.
bool PlainHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Authority(const std::string& host, int port, const std::string& scheme) {
  // The port is left out only when it is the scheme's default: ("api", 443, "https") gives "api",
  // and ("api", 8443, "https") gives "api:8443".
  const bool defaultPort = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return defaultPort ? host : host + ":" + std::to_string(port);
}

}  // namespace

Result<BaseURL> ParseBaseURL(const std::string& url) {
  GlobalInit();
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u) return PlainError("parse api url: out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return PlainError("parse api url " + Quote(url) + ": " + curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    curl_free(p);
    return s;
  };
  BaseURL b;
  b.scheme = AsciiLower(part(CURLUPART_SCHEME, 0));
  b.host = part(CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT fills in 80 or 443 when the URL names no port, so such a URL still passes.
  auto port = ParseInt(part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if ((b.scheme != "http" && b.scheme != "https") || b.host.empty() || !port) {
    return PlainError("parse api url " + Quote(url) + ": want an http or https URL with a host");
  }
  b.port = static_cast<int>(*port);
  return b;
}

ApiClient::ApiClient(BaseURL base, DataDir dir, std::chrono::milliseconds timeout)
    : base_(std::move(base)), dir_(std::move(dir)), timeout_(timeout) {
  GlobalInit();
}

Result<ApiClient::Reply> ApiClient::Do(const char* method, std::string_view path, std::string_view session,
                                       const std::optional<Json>& body) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return PlainError("curl: out of memory");
  CURL* h = curl.get();
  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  std::string url = base_.scheme + "://" + Authority(base_.host, base_.port, base_.scheme) + std::string(path);
  std::string connectTo, caRoot, serverName;
  if (base_.scheme == "https") {
    // The server name is read from the runtime env on every call, so a changed hostname applies
    // without a new client; a missing file or key leaves it empty and the base host is used.
    serverName = EnvValue(ReadEnvFile(dir_.RuntimeEnv()), "BRINDLEMAR_HOSTNAME");
    if (!serverName.empty() && !PlainHostName(serverName)) {
      return PlainError("BRINDLEMAR_HOSTNAME " + Quote(serverName) + " is not a host name");
    }
    if (!serverName.empty()) {
      // The URL names the expected server, so that it is the TLS server name
      // and the name checked against the certificate; the connection still
      // goes to the base URL's address.
      url = "https://" + Authority(serverName, base_.port, "https") + std::string(path);
      connectTo = serverName + ":" + std::to_string(base_.port) + ":" + base_.host + ":" + std::to_string(base_.port);
      add("Host: " + serverName);
      add("Referer: https://" + serverName + "/appliance");
      add("Origin: https://" + serverName);
    }
    // When a local CA root is present it alone is trusted; TLS 1.2 is the minimum and both peer
    // and host checks are on.
    if (auto root = ReadWholeFile(dir_.LocalCARoot()); root && !root->empty()) caRoot = std::move(*root);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caRoot.empty()) {
      // CURL_BLOB_NOCOPY points into caRoot, which lives until Do returns, after
      // curl_easy_perform.
      curl_blob blob{caRoot.data(), caRoot.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // those roots alone, not the system's as well
    }
  }
  add("Accept: application/json");
  std::string payload;
  if (body) {
    payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    add("Content-Type: application/json");
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw);
  curl_slist* connect = nullptr;
  if (!connectTo.empty()) connect = curl_slist_append(nullptr, connectTo.c_str());
  std::unique_ptr<curl_slist, CurlDeleter> connectList(connect);

  std::string cookie;
  // No cookie is sent for an empty session, as in Available.
  if (!session.empty()) cookie = std::string(kSessionCookie) + "=" + SanitizeCookieValue(session);
  std::string received;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  } else if (std::string_view(method) == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (connect != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect);
  if (!cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  // Only the base scheme is allowed and redirects are not followed, so a 3xx comes back as its
  // status.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, base_.scheme == "https" ? "https" : "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl's timeouts from using signals, which a multithreaded process needs; the
  // timeout bounds the whole transfer.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Only transport failures are errors here, worded with curl's detailed message when it wrote
  // one; any HTTP status, including 4xx and 5xx, comes back in the Reply.
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return PlainError(std::string(method) + " " + std::string(path) + ": " +
                      (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  Reply r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(received);
  return r;
}

namespace {

// A member that must be a text when present (null reads as empty).
bool ReadText(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<ApiUser> DecodeMe(std::string_view body) {
  auto j = ParseJson(body);
  // A body that is JSON null, or an object with no user or a null one, decodes to an ApiUser with
  // every field empty; a member of the wrong type fails decoding.
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  ApiUser u;
  const Json* user = j->is_object() ? FindMember(*j, "user") : nullptr;
  if (user == nullptr || user->is_null()) return u;
  if (!user->is_object()) return std::nullopt;
  if (!ReadText(*user, "username", u.username) || !ReadText(*user, "role", u.role) ||
      !ReadText(*user, "email", u.email) || !ReadText(*user, "display_name", u.displayName)) {
    return std::nullopt;
  }
  if (const Json* p = FindMember(*user, "permissions"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return std::nullopt;
    for (const auto& v : *p) {
      if (!v.is_string()) return std::nullopt;
      u.permissions.push_back(v.get<std::string>());
    }
  }
  return u;
}

// The detail goes only to the log; callers see just ErrAPIUnavailable.
std::unexpected<Error> Unavailable(std::string_view what, const std::string& detail) {
  log::Warn().Str("call", what).Str("err", detail).Msg("api call failed");
  return Fail(ErrAPIUnavailable());
}

}  // namespace

Result<ApiUser> ApiClient::WhoAmI(std::string_view session) const {
  auto r = Do("GET", kMePath, session, std::nullopt);
  if (!r) return Unavailable("who-am-I", r.error().text());
  // 401 means the session is not accepted; other statuses, transport failures and bodies that do
  // not decode all read as the API being unavailable.
  if (r->status == 401) return Fail(ErrNotSignedIn());
  if (r->status != 200) return Unavailable("who-am-I", "status " + std::to_string(r->status));
  auto u = DecodeMe(r->body);
  if (!u) return Unavailable("who-am-I", "undecodable answer");
  return *u;
}

Status ApiClient::StepUp(std::string_view session, std::string_view password, std::string_view purpose) const {
  Json body = Json::object();
  body["password"] = std::string(password);
  body["purpose"] = std::string(purpose);
  auto r = Do("POST", kStepUpPath, session, body);
  if (!r) return Unavailable("step-up", r.error().text());
  // 204 is success; 400, 401 and 403 are a refused step-up; 423 maps to the credential lock-out
  // error; anything else counts as unavailable.
  switch (r->status) {
    case 204:
      return {};
    case 400:
    case 401:
    case 403:
      return Fail(ErrStepUpFailed());
    case 423:
      return Fail(credential::ErrLockedOut());
    default:
      return Unavailable("step-up", "status " + std::to_string(r->status));
  }
}

bool ApiClient::Available() const {
  // Sent without a session; a transport error or any status other than 200 gives false.
  auto r = Do("GET", kReadyPath, {}, std::nullopt);
  return r && r->status == 200;
}

}  // namespace kestrelon::appliance::manager
