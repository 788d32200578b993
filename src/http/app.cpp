/*
 * Routes each request through an ordered list of layers: Use and UseGate add middleware matched by
 * path prefix, Add adds routes matched by method and full path. Handle starts a walk that Advance
 * resumes each time a handler calls Context::Next; a layer with several handlers runs them in turn
 * before the walk moves on to the next matching layer. When nothing further matches, the routes of
 * the path decide between 405 with an Allow list and 404. BodyLimit repeats the same walk over
 * gates, before the body is read, to choose the allowed body size.
 */
#include "http/app.h"

#include <set>

#include "common/text.h"
#include "log/log.h"

namespace kestrelon::http {

// One entry of the stack; isUse tells middleware from a route, and gate is set only on layers made
// by UseGate.
struct App::Layer {
  bool isUse = false;
  HeaderCheck gate;                   // gates only
  std::string method;                 // routes only
  std::vector<std::string> segments;  // lower case; ":name" for a parameter
  std::vector<Handler> handlers;
};

namespace {

// Splits a path into segments; the leading slash and one trailing slash are
// ignored, so "/a/b/" and "/a/b" give the same segments and "/" gives none.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return out;
  return Split(path, '/');
}

std::vector<std::string> Lowered(std::vector<std::string> segs) {
  for (auto& s : segs) s = AsciiLower(s);
  return segs;
}

bool MatchSegments(const App::Layer& l, const std::vector<std::string>& lower) {
  // Middleware matches by whole leading segments, so prefix "/api" covers "/api" and "/api/x" but
  // not "/apix"; a route needs exactly as many segments as the path.
  if (l.isUse) {
    if (l.segments.size() > lower.size()) return false;
  } else if (l.segments.size() != lower.size()) {
    return false;
  }
  for (size_t i = 0; i < l.segments.size(); ++i) {
    const std::string& p = l.segments[i];
    // A parameter matches any nonempty segment; only routes have parameters, so a ":" segment of a
    // middleware prefix is compared literally.
    if (!l.isUse && !p.empty() && p.front() == ':') {
      if (lower[i].empty()) return false;
      continue;
    }
    if (p != lower[i]) return false;
  }
  return true;
}

bool MethodMatches(const App::Layer& l, std::string_view method) {
  return l.method == method || (l.method == "GET" && method == "HEAD");
}

// Bodies nested deeper than this are refused before they are parsed: no
// request of the API nests a tenth as deep, and code that walks a decoded
// body may recurse.
constexpr int kMaxBodyDepth = 128;

bool NestsDeeperThan(std::string_view s, int max) {
  // Counts brackets outside strings; a backslash skips the next character so an escaped quote does
  // not end a string. Stray closers can drive depth below zero, which this check leaves to the
  // parser.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// True when a text or member name anywhere in j holds a NUL.
bool HoldsNul(const Json& root) {
  // Walks with an explicit stack instead of recursion, so a deep document does not deepen the call
  // stack.
  std::vector<const Json*> todo = {&root};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (j->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return true;
        todo.push_back(&it.value());
      }
    } else if (j->is_array()) {
      for (const auto& e : *j) todo.push_back(&e);
    }
  }
  return false;
}

void AnswerInternalError(Response& res) {
  res.status = 500;
  res.body = std::string(kInternalErrorText);
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
}

}  // namespace

App::App(AppOptions opts) : opts_(std::move(opts)) {}
App::~App() = default;

void App::Use(std::string_view prefix, Handler h) {
  auto l = std::make_unique<Layer>();
  l->isUse = true;
  l->segments = Lowered(Segments(prefix));
  l->handlers.push_back(std::move(h));
  layers_.push_back(std::move(l));
}

void App::UseGate(std::string_view prefix, Handler h, HeaderCheck check) {
  Use(prefix, std::move(h));
  layers_.back()->gate = std::move(check);
}

size_t App::BodyLimit(const Request& req) const {
  // The allowance for requests no gate admits; when unset it equals bodyLimit.
  const size_t open = opts_.openBodyLimit.value_or(opts_.bodyLimit);
  const auto lower = RouteSegments(req.path);
  bool admitted = false;
  // The walk of Advance: gates before the route decide whether it is reached
  // by this request at all.
  for (const auto& l : layers_) {
    if (!MatchSegments(*l, lower)) continue;
    if (l->isUse) {
      // Plain middleware has no say in the limit; a gate that refuses the request gives the open
      // limit at once.
      if (!l->gate) continue;
      if (!l->gate(req)) return open;
      admitted = true;
      continue;
    }
    // The first route of the method decides, with the full limit only when a gate before it
    // admitted the request. Example: a session gate on "/api" then POST "/api/x" gives bodyLimit
    // with the cookie and openBodyLimit without it.
    if (MethodMatches(*l, req.method)) return admitted ? opts_.bodyLimit : open;
  }
  return open;
}

void App::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  auto l = std::make_unique<Layer>();
  // Stored upper-cased; MethodMatches compares it with the request method exactly.
  l->method = ToUpper(method);
  // Parameter segments keep their case because their names become the keys of req.params; literal
  // segments are lowered to match the lowered request segments.
  for (auto& s : Segments(path)) l->segments.push_back(s.starts_with(':') ? s : AsciiLower(s));
  l->handlers = std::move(handlers);
  layers_.push_back(std::move(l));
}

Group App::MakeGroup(std::string_view prefix) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return Group(*this, p == "/" ? "" : p);
}

size_t App::RouteCount() const {
  size_t n = 0;
  for (const auto& l : layers_) n += l->isUse ? 0 : 1;
  return n;
}

void App::Handle(Request& req, Response& res) const {
  Context c(*this, req, res);
  // raw_ keeps the written case for parameter values; lower_ is what every layer is matched
  // against.
  c.raw_ = Segments(req.path);
  c.lower_ = Lowered(c.raw_);
  try {
    // Only an absolute path is routed: "api/v1/x" must not reach the route of
    // "/api/v1/x" past middleware that reads the path as written.
    if (!req.path.starts_with('/')) {
      c.Text(400, std::string(StatusText(400)));
    } else {
      Advance(c);
    }
  } catch (const std::exception& e) {
    log::Error().ErrText(e.what()).Str("method", req.method).Str("path", req.path).Msg("handler failed");
    AnswerInternalError(res);
  } catch (...) {
    log::Error().ErrText("unknown exception").Str("method", req.method).Str("path", req.path).Msg("handler failed");
    AnswerInternalError(res);
  }
  // Set after the walk, so the 400, 404, 405 and 500 answers carry it too.
  res.headers.Set("Server", opts_.serverHeader);
}

void App::Advance(Context& c) const {
  size_t start = 0;
  // A call from Context::Next resumes: the next handler of the current layer if there is one,
  // otherwise the search goes on after that layer.
  if (c.started_) {
    const Layer& cur = *layers_[c.layer_];
    if (c.handler_ + 1 < cur.handlers.size()) {
      ++c.handler_;
      cur.handlers[c.handler_](c);
      return;
    }
    start = c.layer_ + 1;
  }
  c.started_ = true;
  for (size_t i = start; i < layers_.size(); ++i) {
    const Layer& l = *layers_[i];
    if (!MatchSegments(l, c.lower_)) continue;
    if (!l.isUse) {
      if (!MethodMatches(l, c.req_.method)) continue;
      // Parameters are reset for each route reached, so a route reached through Next after another
      // route never sees the earlier route's values.
      c.req_.params.clear();
      for (size_t s = 0; s < l.segments.size(); ++s) {
        if (l.segments[s].starts_with(':')) {
          auto v = PathUnescape(c.raw_[s]);
          // Values are percent-decoded from the segment as written; when decoding fails the raw
          // text is kept.
          c.req_.params[l.segments[s].substr(1)] = v ? *v : c.raw_[s];
        }
      }
    }
    c.layer_ = i;
    c.handler_ = 0;
    // A layer without handlers is passed straight through.
    if (l.handlers.empty()) {
      Advance(c);
    } else {
      l.handlers[0](c);
    }
    // Only one layer starts per call; later layers run only when a handler calls Next.
    return;
  }
  // Nothing more matches: 405 when the path is a route for other methods.
  std::set<std::string> allowed;
  // Every route matching the path counts, whatever its method; the set sorts and removes repeats.
  for (const auto& l : layers_) {
    if (!l->isUse && MatchSegments(*l, c.lower_)) {
      allowed.insert(l->method);
      if (l->method == "GET") allowed.insert("HEAD");
    }
  }
  if (!allowed.empty()) {
    std::string allow;
    // Example: GET and POST routes on the path give "GET, HEAD, POST".
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    c.SetHeader("Allow", allow);
    c.Text(405, "Method Not Allowed");
    return;
  }
  c.Text(404, "Not Found");
}

std::vector<std::string> RouteSegments(std::string_view path) { return Lowered(Segments(path)); }

std::string Group::Join(std::string_view path) const {
  // An empty or "/" path names the group itself; the root group gives "/".
  if (path.empty() || path == "/") return prefix_.empty() ? "/" : prefix_;
  // A path without a leading slash gets one. Example: prefix "/api" and "users" give "/api/users".
  return prefix_ + (path.front() == '/' ? "" : "/") + std::string(path);
}

// Context ---------------------------------------------------------------

void Context::Next() { app_.Advance(*this); }

std::string Context::Param(std::string_view name) const {
  auto it = req_.params.find(std::string(name));
  return it == req_.params.end() ? std::string() : it->second;
}

std::string Context::Query(std::string_view name, std::string_view def) const {
  // The first pair with the name wins; a missing name gives def, while a present empty value gives
  // an empty string.
  for (const auto& [k, v] : req_.query)
    if (k == name) return v;
  return std::string(def);
}

std::string Context::Cookie(std::string_view name) const {
  auto it = req_.cookies.find(std::string(name));
  return it == req_.cookies.end() ? std::string() : it->second;
}

void Context::Set(std::string_view key, std::any value) { req_.values[std::string(key)] = std::move(value); }

std::optional<Json> Context::BodyJSON() const {
  std::string_view type = req_.headers.Get("Content-Type");
  if (!type.empty()) {
    // Only the media type before any ";" is looked at, lower-cased; any type containing "json"
    // passes, and a request without Content-Type is still tried as JSON.
    std::string media = AsciiLower(type.substr(0, type.find(';')));
    if (media.find("json") == std::string::npos) return std::nullopt;
  }
  if (NestsDeeperThan(req_.body, kMaxBodyDepth)) return std::nullopt;
  auto j = ParseJson(req_.body);
  // A body holding a NUL is refused like one that fails to parse; every refusal gives nullopt.
  if (j && HoldsNul(*j)) return std::nullopt;
  return j;
}

Result<MultipartForm> Context::Multipart() const { return ParseMultipart(req_.headers.Get("Content-Type"), req_.body); }

void Context::JSON(int status, const Json& body) {
  // Invalid UTF-8 in strings is replaced during dump instead of throwing.
  RawJSON(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Context::RawJSON(int status, std::string body) {
  res_.status = status;
  res_.body = std::move(body);
  res_.headers.Set("Content-Type", "application/json");
}

void Context::Text(int status, std::string body) {
  res_.status = status;
  res_.body = std::move(body);
  res_.headers.Set("Content-Type", "text/plain; charset=utf-8");
}

void Context::Status(int status) {
  res_.status = status;
  res_.body.clear();
  // An answer with no body also drops any Content-Type set before.
  res_.headers.Del("Content-Type");
}

}  // namespace kestrelon::http
