// The HTTP layer's request and response as plain values: no Boost here, so
// every package can include it cheaply.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field of that name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A cookie to send with Set-Cookie.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<Instant> expires;  // written as an HTTP date when set
  std::optional<int> maxAge;       // seconds; written when set
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Lax", "Strict", "None" or empty (left out)

  // The Set-Cookie field value: "name=value; Path=/; Expires=...; ...".
  std::string Format() const;
};

// One file of a multipart/form-data body.
struct FormFile {
  std::string field;        // the form field name
  std::string filename;     // base name only: directory parts are stripped
  std::string contentType;  // the part's Content-Type, empty when absent
  std::string content;
};

// A decoded multipart/form-data body.
struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // plain fields, in order
  std::vector<FormFile> files;

  // The first value of a plain field, or nullopt.
  std::optional<std::string> Value(std::string_view name) const;
  // The first file of a field, or nullptr.
  const FormFile* File(std::string_view name) const;
};

struct Request {
  std::string method;                                      // upper case as sent ("GET")
  std::string target;                                      // the request target as sent ("/a/b?x=1")
  std::string path;                                        // the path part of the target, not decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  std::map<std::string, std::string> cookies;           // from the Cookie header; first wins
  std::string clientAddress;                            // the peer's IP address; "@" for a Unix-domain socket peer
  std::map<std::string, std::string> params;            // ":name" path parameters, decoded
  std::map<std::string, std::any, std::less<>> values;  // request-scoped values

  // Fills path and query from target. False when the target is not an
  // absolute path ("/..."), or when a path segment or a query key or value,
  // once percent-decoded, holds a NUL or is not UTF-8: such a request is
  // refused (400) before any handler runs, since the database client would
  // cut the text at the NUL or refuse the bytes. A malformed escape in the
  // query drops that pair; in the path it keeps the segment as sent.
  bool ParseTarget();
  // Fills cookies from the Cookie fields.
  void ParseCookies();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::vector<Cookie> cookies;
  bool closeConnection = false;  // close the connection after this answer
};

// "OK", "Not Found", ... (empty for unknown codes).
std::string_view StatusText(int status);

// Percent-decoding of a path segment ('+' kept) or a query component ('+' is
// a blank). nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Decodes a multipart/form-data body; contentType is the request's
// Content-Type field, which names the boundary.
Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(Instant t);

}  // namespace kestrelon::http
