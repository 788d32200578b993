// App: the route and middleware stack of an HTTP application. Layers are
// matched in registration order: a middleware layer matches every request
// under its prefix, a route layer its method and path pattern. Matching
// ignores letter case and a trailing slash; ":name" segments are parameters.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace kestrelon::http {

struct AppOptions {
  std::string serverHeader = "Kestrelon";  // the Server field of every answer
  std::string appName;                     // shown in the start-up banner
  size_t bodyLimit = 4 << 20;              // larger bodies are answered 413 before any handler
  // The body limit of a request that no gate admits (see App::UseGate):
  // routes registered before every gate, requests a gate's check refuses and
  // requests that match no route. Unset: bodyLimit. Bodies are buffered
  // before any handler runs, so this bounds what an anonymous client can make
  // the server hold.
  std::optional<size_t> openBodyLimit;
};

// A look at a request's method, path and header fields only, made once they
// are read and before the body is: true when the request carries what a gate
// demands (a session cookie, say).
using HeaderCheck = std::function<bool(const Request&)>;

class Group;

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppOptions& options() const { return opts_; }

  // A middleware for every request (prefix "/") or for the requests whose path
  // is the prefix or lies under it.
  void Use(Handler h) { Use("/", std::move(h)); }
  void Use(std::string_view prefix, Handler h);
  // A middleware that refuses every request failing check (a session check
  // refuses requests without the session cookie). Routes registered after it
  // accept bodies up to bodyLimit from requests that pass the check; every
  // other request is held to openBodyLimit.
  void UseGate(std::string_view prefix, Handler h, HeaderCheck check);

  // The largest body the request may carry, from its method, path and header
  // fields (the server asks once the header is read).
  size_t BodyLimit(const Request& req) const;

  // A route; a GET route answers HEAD too.
  void Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  template <class... H>
  void Get(std::string_view path, H&&... h) {
    Add("GET", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Post(std::string_view path, H&&... h) {
    Add("POST", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Put(std::string_view path, H&&... h) {
    Add("PUT", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Delete(std::string_view path, H&&... h) {
    Add("DELETE", path, {Handler(std::forward<H>(h))...});
  }
  template <class... H>
  void Patch(std::string_view path, H&&... h) {
    Add("PATCH", path, {Handler(std::forward<H>(h))...});
  }

  // A group of routes under a prefix; its Use adds middleware at the point of
  // the call, so it applies to the group's routes registered after it (and to
  // unmatched paths under the prefix).
  Group MakeGroup(std::string_view prefix);

  // Runs the stack for one request. Never throws: an exception that escapes
  // every middleware is answered 500 with a fixed text. Sets the Server field.
  void Handle(Request& req, Response& res) const;

  // Number of routes (middleware layers not counted).
  size_t RouteCount() const;

  struct Layer;

 private:
  friend class Context;
  void Advance(Context& c) const;

  AppOptions opts_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

class Group {
 public:
  void Use(Handler h) { app_->Use(prefix_, std::move(h)); }
  void UseGate(Handler h, HeaderCheck check) { app_->UseGate(prefix_, std::move(h), std::move(check)); }
  void Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
    app_->Add(method, Join(path), std::move(handlers));
  }
  template <class... H>
  void Get(std::string_view path, H&&... h) {
    app_->Get(Join(path), std::forward<H>(h)...);
  }
  template <class... H>
  void Post(std::string_view path, H&&... h) {
    app_->Post(Join(path), std::forward<H>(h)...);
  }
  template <class... H>
  void Put(std::string_view path, H&&... h) {
    app_->Put(Join(path), std::forward<H>(h)...);
  }
  template <class... H>
  void Delete(std::string_view path, H&&... h) {
    app_->Delete(Join(path), std::forward<H>(h)...);
  }
  template <class... H>
  void Patch(std::string_view path, H&&... h) {
    app_->Patch(Join(path), std::forward<H>(h)...);
  }
  Group MakeGroup(std::string_view prefix) { return Group(*app_, Join(prefix)); }
  const std::string& prefix() const { return prefix_; }

 private:
  friend class App;
  Group(App& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}
  std::string Join(std::string_view path) const;
  App* app_;
  std::string prefix_;
};

// The segments a path is routed by (what Context::Segments holds): the
// leading slash and one trailing slash dropped, split at every "/",
// lower-cased (ASCII), nothing percent-decoded. "/" gives none.
std::vector<std::string> RouteSegments(std::string_view path);

// The plain text of a 500 answer whose cause must not reach the client.
inline constexpr std::string_view kInternalErrorText = "Internal Server Error";

}  // namespace kestrelon::http
