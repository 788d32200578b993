// A small HTTPS client for the reverse-proxy test (libcurl): trusts one CA
// root file, resolves names to the loopback address, keeps cookies like a
// browser (Secure ones too, since it speaks HTTPS).
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace kestrelon::appliance::testing {

// One response. When the transfer fails, status stays 0 and error holds curl's text. Headers keep
// their arrival order and any duplicates.
struct HttpsResponse {
  long status = 0;
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first header whose name matches case-insensitively, or an empty string.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return {};
  }
  // Returns every value of a repeated header such as Set-Cookie, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) out.push_back(v);
    return out;
  }
  // A body that is not JSON gives a default Json rather than failing.
  Json JSON() const {
    auto j = ParseJson(body);
    return j ? *j : Json();
  }
  // Returns the "error" string of a JSON object body, and an empty string in any other case.
  std::string ErrorText() const {
    Json j = JSON();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// Wraps one curl easy handle that is reused across requests, so the cookie jar persists between
// calls. Copying is disabled because the object owns the handle and the resolve list.
class HttpsClient {
 public:
  // caFile: the only trusted root; names: host names that resolve to
  // 127.0.0.1 on port.
  HttpsClient(std::string caFile, int port, std::vector<std::string> names)
      : ca_(std::move(caFile)), h_(curl_easy_init()) {
    // Each entry has curl's HOST:PORT:ADDRESS form, which pins the name to loopback without DNS.
    for (const auto& n : names) resolve_ = curl_slist_append(resolve_, (n + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // the in-memory cookie engine
  }
  ~HttpsClient() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(resolve_);
  }
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  HttpsResponse Do(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) {
    HttpsResponse r;
    curl_slist* hs = nullptr;
    for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    // The JSON content type is added only when there is a body.
    if (!body.empty()) hs = curl_slist_append(hs, "Content-Type: application/json");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Only POST sends a body. Any other method resets the handle to a bodiless GET, with
    // CUSTOMREQUEST supplying the method name on the wire.
    if (method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h_, CURLOPT_RESOLVE, resolve_);
    // The given file is the only trust source. Setting CAPATH to null keeps a certificate
    // directory out of verification.
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    // An empty proxy string stops curl from using a proxy, including one taken from the
    // environment.
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(hs);
    // The header list was just freed, so the option is cleared to keep the handle from pointing at
    // freed memory.
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
      r.error = curl_easy_strerror(rc);
      return r;
    }
    // The status is read only after a successful transfer.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }
  HttpsResponse Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return Do("GET", url, "", headers);
  }
  HttpsResponse Post(const std::string& url, const Json& body, const std::vector<std::string>& headers = {}) {
    return Do("POST", url, body.dump(), headers);
  }

  // A cookie's value from the jar, empty when absent.
  std::string Cookie(const std::string& name) {
    curl_slist* list = nullptr;
    curl_easy_getinfo(h_, CURLINFO_COOKIELIST, &list);
    std::string value;
    // Later lines overwrite earlier ones, so the last cookie with this name wins, whatever its
    // domain.
    for (curl_slist* l = list; l != nullptr; l = l->next) {
      // Netscape format: domain, flag, path, secure, expiry, name, value.
      auto f = Split(l->data, '\t');
      if (f.size() >= 7 && f[5] == name) value = f[6];
    }
    curl_slist_free_all(list);
    return value;
  }
  // Adds a cookie for a host.
  void SetCookie(const std::string& host, const std::string& name, const std::string& value) {
    // Netscape line: subdomains not included, path /, not Secure, expiry 0 so it is a session
    // cookie.
    const std::string line = host + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
    curl_easy_setopt(h_, CURLOPT_COOKIELIST, line.c_str());
  }

 private:
  // Returning the full byte count tells curl the whole chunk was taken.
  static size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  static size_t Header(char* data, size_t size, size_t n, void* out) {
    std::string_view line(data, size * n);
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
    if (HasPrefix(line, "HTTP/")) headers->clear();  // a new answer (after 100 Continue)
    // Lines without a colon, such as the status line and the empty line ending the headers, are
    // not stored. Values are trimmed of surrounding whitespace.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string value(TrimSpace(line.substr(colon + 1)));
      headers->emplace_back(std::string(line.substr(0, colon)), value);
    }
    return size * n;
  }

  std::string ca_;
  CURL* h_;
  curl_slist* resolve_ = nullptr;
};

}  // namespace kestrelon::appliance::testing
