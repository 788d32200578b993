// Context: what a handler or middleware sees of one request, and how it walks
// the chain (Next) and answers.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "http/message.h"

namespace kestrelon::http {

class App;
class Context;

// A handler or middleware. A middleware calls ctx.Next() to pass the request
// on; a handler answers and returns. Exceptions that escape are answered 500
// by the recovery middleware (or by the server as a last resort).
using Handler = std::function<void(Context&)>;

class Context {
 public:
  Context(const App& app, Request& req, Response& res) : app_(app), req_(req), res_(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& req() { return req_; }
  const Request& req() const { return req_; }
  Response& res() { return res_; }
  const Response& res() const { return res_; }

  // Runs the next handler of the current route, or else the next matching
  // middleware or route in registration order. When nothing more matches the
  // request is answered 404 (405 when the path exists for another method).
  void Next();

  const std::string& Method() const { return req_.method; }
  // The path as sent (letter case and trailing slash kept), not decoded.
  const std::string& Path() const { return req_.path; }
  // The path's segments exactly as routing matches them: lower-cased (ASCII),
  // not percent-decoded, one trailing slash dropped ("/API/v1/Users/" gives
  // api, v1, users). A rule that depends on the path (the permission check)
  // reads these, so it always sees the pieces the router matched.
  const std::vector<std::string>& Segments() const { return lower_; }
  // A ":name" path parameter of the matched route, decoded; empty when absent.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, or def when absent.
  std::string Query(std::string_view name, std::string_view def = {}) const;
  std::string_view Header(std::string_view name) const { return req_.headers.Get(name); }
  // A request cookie's value; empty when absent.
  std::string Cookie(std::string_view name) const;
  const std::string& ClientAddress() const { return req_.clientAddress; }

  // Request-scoped values.
  void Set(std::string_view key, std::any value);
  template <class T>
  const T* Get(std::string_view key) const {
    auto it = req_.values.find(key);
    return it == req_.values.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // The body decoded as JSON: nullopt when it is not valid JSON, when the
  // Content-Type names another type (a body without Content-Type is tried),
  // when a text or member name in it holds a NUL (the database client would
  // cut the text there, so "Ann\u0000X" would be stored as "Ann"), or when it
  // nests deeper than 128 levels.
  std::optional<Json> BodyJSON() const;
  // The body decoded as multipart/form-data.
  Result<MultipartForm> Multipart() const;

  // Answers. Each replaces the body and sets the content type.
  void JSON(int status, const Json& body);
  // A JSON text already encoded (passed through unchanged).
  void RawJSON(int status, std::string body);
  void Text(int status, std::string body);
  // Status only, empty body.
  void Status(int status);
  void SetHeader(std::string_view name, std::string_view value) { res_.headers.Set(name, value); }
  void SetCookie(http::Cookie cookie) { res_.cookies.push_back(std::move(cookie)); }

  // The text an error handler recorded for the access log (see Recover).
  const std::string& error() const { return error_; }
  void SetError(std::string text) { error_ = std::move(text); }

 private:
  friend class App;
  const App& app_;
  Request& req_;
  Response& res_;
  std::string error_;
  // Position in the app's layer stack: the layer being run and the index of
  // its handler that runs now.
  size_t layer_ = 0;
  size_t handler_ = 0;
  bool started_ = false;
  // The path's segments, lower-cased for matching and as sent for parameters
  // (a trailing slash dropped).
  std::vector<std::string> lower_, raw_;
};

}  // namespace kestrelon::http
