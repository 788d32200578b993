// A small HTTP/1.1 client on plain sockets for tests that speak real HTTP to
// a server (TCP on loopback or a Unix-domain socket). One client holds one
// keep-alive connection, reopened when the server closes it, and a cookie jar.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kestrelon::testing {

struct HttpResponse {
  int status = 0;     // 0 when the exchange failed (see error)
  std::string error;  // why the exchange failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool reusedConnection = false;  // sent over a connection opened earlier

  // The first value of a header (case-insensitive name), empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The body as JSON (a discarded value when it is not JSON).
  Json JSON() const;
  // body["error"] when the body is a JSON object holding it, else empty.
  std::string ErrorText() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  static HttpClient TCP(uint16_t port, std::string host = "127.0.0.1");
  static HttpClient Unix(std::string path);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and reads its answer. Adds Host, Content-Length (when
  // there is a body or the method is POST, PUT or PATCH) and the jar's Cookie
  // field unless headers hold them already.
  HttpResponse Do(std::string_view method, std::string_view target, std::string_view body = {},
                  const HeaderList& headers = {});
  HttpResponse Get(std::string_view target, const HeaderList& headers = {}) { return Do("GET", target, {}, headers); }
  HttpResponse Post(std::string_view target, std::string_view body = {}, const HeaderList& headers = {}) {
    return Do("POST", target, body, headers);
  }
  HttpResponse PostJSON(std::string_view target, const Json& body, HeaderList headers = {});
  HttpResponse PutJSON(std::string_view target, const Json& body, HeaderList headers = {});
  HttpResponse Delete(std::string_view target, const HeaderList& headers = {}) {
    return Do("DELETE", target, {}, headers);
  }

  // Writes bytes as they are on a fresh connection and reads one answer
  // (headRequest: the answer has no body).
  HttpResponse Raw(std::string_view bytes, bool headRequest = false);

  void Close();
  // Connections opened so far.
  int connections() const { return connections_; }

  // Cookies the server set (an empty value removes one); sent back on every
  // request.
  std::map<std::string, std::string> cookies;
  bool useCookieJar = true;

 private:
  HttpClient() = default;
  bool Connect(std::string* error);
  HttpResponse Exchange(const std::string& bytes, bool headRequest);
  void Remember(const HttpResponse& r);

  bool unix_ = false;
  std::string host_;
  uint16_t port_ = 0;
  std::string path_;
  int fd_ = -1;
  int connections_ = 0;
  std::string pending_;  // bytes read past the previous answer
};

}  // namespace kestrelon::testing
