// Request parsing, cookies, multipart bodies and routing, without a network.
#include <gtest/gtest.h>

#include "http/app.h"
#include "http/message.h"
#include "http/middleware.h"

namespace kestrelon::http {
namespace {

// The path keeps its percent escapes (%2F stays), while query values are unescaped with + read as
// a space. Repeated keys stay in order, a key without = gets "", and the pair with a bad escape
// (%zz) is dropped. For a repeated cookie name the first value wins, and surrounding double quotes
// are removed.
TEST(Request, TargetQueryAndCookies) {
  Request r;
  r.target = "/a/b%2Fc?x=1&y=a+b%21&x=2&empty&bad=%zz";
  r.headers.Add("Cookie", "ks_session=abc; other=\"quoted\"; ks_session=second");
  r.ParseTarget();
  r.ParseCookies();
  EXPECT_EQ(r.path, "/a/b%2Fc");
  std::vector<std::pair<std::string, std::string>> want = {{"x", "1"}, {"y", "a b!"}, {"x", "2"}, {"empty", ""}};
  EXPECT_EQ(r.query, want);
  EXPECT_EQ(r.cookies["ks_session"], "abc");
  EXPECT_EQ(r.cookies["other"], "quoted");
}

// Names match in any case. Add appends, Set replaces every value stored under the name, and Del
// removes them all.
TEST(Headers, CaseInsensitiveAndMultiValued) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("Content-Type", "text/plain");
  h.Set("content-type", "application/json");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Values("content-type").size(), 1u);
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
}

// Cookie is built by position: name, value, path, domain, expires, max-age, Secure, HttpOnly and
// SameSite. Empty or unset parts are left out, and attributes come in a fixed order.
TEST(Cookie, FormatWithAttributes) {
  struct Case {
    Cookie c;
    std::string want;
  };
  // The epoch instant formats as the zero Unix time, as an expiry that clears a cookie.
  const Instant epoch{};
  // The added 3661 seconds (1h 1m 1s) show up as 01:01:01 in the formatted expiry.
  const Instant later = epoch + std::chrono::hours(24 * 365 * 56) + std::chrono::seconds(3661);
  std::vector<Case> cases = {
      {Cookie{"ks_session", "00ff", "/", "", later, std::nullopt, false, true, "Lax"},
       "ks_session=00ff; Path=/; Expires=Thu, 18 Dec 2025 01:01:01 GMT; HttpOnly; SameSite=Lax"},
      {Cookie{"ks_session", "", "/", "", epoch, std::nullopt, true, true, "Lax"},
       "ks_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax"},
      {Cookie{"x", "a;b\r\nSet-Cookie: evil=1", "", "example.org", std::nullopt, 60, false, false, ""},
       "x=abSet-Cookie:evil=1; Domain=example.org; Max-Age=60"},
  };
  // In the third case ';', CR, LF and spaces are stripped from the value, so it cannot add an
  // attribute or a header line.
  for (const auto& tc : cases) EXPECT_EQ(tc.c.Format(), tc.want);
}

// The preamble before the first delimiter is skipped, and the boundary is unquoted. A Windows path
// in filename is cut to its base name, and the CRLF before each delimiter belongs to the
// delimiter, so the file keeps only its own trailing CRLF.
TEST(Multipart, FieldsAndFiles) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"mode\"\r\n\r\n"
      "preview\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\staff.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n"
      "code,name\r\nE1,Ann\r\n\r\n"
      "--XyZ--\r\n";
  auto form = ParseMultipart("multipart/form-data; boundary=\"XyZ\"", body);
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(form->Value("mode"), "preview");
  // A file part is only reachable through File, never through Value.
  EXPECT_FALSE(form->Value("file"));
  const FormFile* f = form->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "staff.csv");
  EXPECT_EQ(f->contentType, "text/csv");
  EXPECT_EQ(f->content, "code,name\r\nE1,Ann\r\n");
}

// The cases in order: not multipart, no boundary parameter, no delimiter in the body, and a part
// with no closing delimiter.
TEST(Multipart, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", "{}"},
      {"multipart/form-data", "--x\r\n\r\nv\r\n--x--"},
      {"multipart/form-data; boundary=x", "no delimiter here"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=a\r\n\r\nunterminated"},
  };
  for (const auto& [type, body] : cases) EXPECT_FALSE(ParseMultipart(type, body)) << type << " / " << body;
}

// Only QueryUnescape reads + as a space; a truncated or non-hex escape makes it fail.
TEST(Unescape, MalformedEscapes) {
  EXPECT_EQ(QueryUnescape("a+b%2B"), "a b+");
  EXPECT_EQ(PathUnescape("a+b%20"), "a+b ");
  EXPECT_FALSE(QueryUnescape("%2"));
  EXPECT_FALSE(QueryUnescape("%g0"));
}

// Runs the app on a request without a network.
Response Serve(const App& app, std::string method, std::string target, Headers headers = {}) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  // The target and cookies are parsed before Handle, because routing reads path and the handlers
  // read cookies.
  req.ParseTarget();
  req.ParseCookies();
  Response res;
  app.Handle(req, res);
  return res;
}

// Matching ignores case and one trailing slash, and parameter values are percent-decoded but keep
// their case. The static /audit/facets is matched, not taken as an :id. HEAD is served by the GET
// route, a known path with the wrong method gets 405 with Allow, and an empty segment ("//") is a
// 404.
TEST(Routing, CaseTrailingSlashParamsAndOrder) {
  App app;
  app.Get("/audit/facets", [](Context& c) { c.Text(200, "facets"); });
  app.Get("/audit/:id", [](Context& c) { c.Text(200, "id=" + c.Param("id")); });
  app.Get("/employees/:id/mappings/:mappingId/end",
          [](Context& c) { c.Text(200, c.Param("id") + "|" + c.Param("mappingId")); });
  app.Post("/items", [](Context& c) { c.Text(201, "made"); });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/audit/facets", 200, "facets"},
      {"GET", "/AUDIT/Facets/", 200, "facets"},
      {"GET", "/audit/AbC%20d", 200, "id=AbC d"},
      {"GET", "/audit/x/", 200, "id=x"},
      {"GET", "/audit", 404, "Not Found"},
      {"GET", "/audit/x/y", 404, "Not Found"},
      {"GET", "/Employees/E1/mappings/M2/END", 200, "E1|M2"},
      {"HEAD", "/audit/facets", 200, "facets"},
      {"POST", "/items/", 201, "made"},
      {"GET", "/items", 405, "Method Not Allowed"},
      {"GET", "//audit/facets", 404, "Not Found"},
  };
  for (const auto& tc : cases) {
    Response res = Serve(app, tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
    EXPECT_EQ(res.headers.Get("Server"), "Kestrelon");
  }
  EXPECT_EQ(Serve(app, "GET", "/items").headers.Get("Allow"), "POST");
}

// Group.Use applies only to routes added after it, so login skips "auth". Route middleware such as
// "limiter" runs after the group's, app.Use covers every route, and /api/v1x is outside the
// /api/v1 group.
TEST(Routing, GroupMiddlewareRunsInRegistrationOrder) {
  App app;
  auto trace = [](std::string name) {
    return [name](Context& c) {
      // Get returns a pointer, null while the key is unset, so the first middleware starts from
      // "".
      auto* t = c.Get<std::string>("trace");
      std::string now = (t ? *t : "") + name + ",";
      c.Set("trace", now);
      c.Next();
      c.res().headers.Add("X-After", name);
    };
  };
  auto answer = [](Context& c) {
    auto* t = c.Get<std::string>("trace");
    c.Text(200, (t ? *t : "") + "handler");
  };
  app.Use(trace("global"));
  Group g = app.MakeGroup("/api/v1");
  g.Use(trace("origin"));
  g.Post("/auth/login", trace("limiter"), answer);
  g.Use(trace("auth"));
  g.Get("/status", answer);
  app.Get("/healthz", answer);

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/auth/login", 200, "global,origin,limiter,handler"},
      {"GET", "/api/v1/status", 200, "global,origin,auth,handler"},
      {"GET", "/healthz", 200, "global,handler"},
      {"GET", "/api/v1/unknown", 404, "Not Found"},
      {"GET", "/api/v1x/status", 404, "Not Found"},
  };
  for (const auto& tc : cases) {
    Response res = Serve(app, tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.target;
  }
  // Code after Next runs innermost first.
  Response res = Serve(app, "GET", "/api/v1/status");
  // Each X-After is added once Next returns, so the names come back in reverse order.
  std::vector<std::string_view> after = res.headers.Values("X-After");
  EXPECT_EQ(after, (std::vector<std::string_view>{"auth", "origin", "global"}));
}

// Recover answers with the fixed kInternalErrorText, so the exception text stays out of the body
// but appears in the access log's "error" field.
TEST(Recover, ExceptionIsAFixed500AndLogged) {
  std::vector<std::string> lines;
  App app;
  app.Use(Recover());
  app.Use(AccessLog([&](std::string_view l) { lines.emplace_back(l); }));
  app.Get("/boom", [](Context& c) {
    c.SetHeader("X-Partial", "1");
    throw std::runtime_error("password=hunter2 in a secret detail");
  });
  Response res = Serve(app, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, kInternalErrorText);
  EXPECT_EQ(res.body.find("hunter2"), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  auto line = ParseJson(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["status"], 500);
  EXPECT_EQ((*line)["method"], "GET");
  EXPECT_EQ((*line)["path"], "/boom");
  EXPECT_EQ((*line)["error"], "password=hunter2 in a secret detail");
  // The log line is a JSON object whose keys must appear in exactly this order.
  const std::vector<std::string> keys = {"time", "status", "latency", "ip", "method", "path", "error"};
  std::vector<std::string> got;
  for (auto it = line->begin(); it != line->end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
}

// The App answers 500 by itself, even for an exception that is not a std::exception.
TEST(Recover, WithoutTheMiddlewareTheAppStillAnswers500) {
  App app;
  app.Get("/boom", [](Context&) { throw 42; });
  Response res = Serve(app, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, kInternalErrorText);
}

// The origin list is comma-separated with spaces trimmed. Origins match in any case and are echoed
// back as sent, and a foreign origin is still served but gets no CORS headers.
TEST(Cors, AllowedOriginsCredentialsAndPreflight) {
  CorsOptions o;
  o.allowOrigins = "http://localhost:3000, http://127.0.0.1:3000";
  o.allowCredentials = true;
  auto cors = Cors(o);
  ASSERT_TRUE(cors);
  App app;
  app.Use(*cors);
  app.Get("/x", [](Context& c) { c.Text(200, "x"); });

  Headers allowed;
  allowed.Add("Origin", "http://LOCALHOST:3000");
  Response res = Serve(app, "GET", "/x", allowed);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "http://LOCALHOST:3000");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "true");

  Headers foreign;
  foreign.Add("Origin", "http://evil.example");
  res = Serve(app, "GET", "/x", foreign);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Credentials"));

  Headers preflight;
  preflight.Add("Origin", "http://127.0.0.1:3000");
  preflight.Add("Access-Control-Request-Method", "POST");
  preflight.Add("Access-Control-Request-Headers", "content-type");
  // A preflight is answered 204 with the full method list, and the requested headers are echoed
  // back.
  res = Serve(app, "OPTIONS", "/x", preflight);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "true");
}

// A wildcard anywhere in the list is refused when credentials are allowed, and accepted when they
// are not.
TEST(Cors, WildcardWithCredentialsIsRefused) {
  for (std::string origins : {"*", "http://a.example,*"}) {
    CorsOptions o;
    o.allowOrigins = origins;
    o.allowCredentials = true;
    EXPECT_FALSE(Cors(o)) << origins;
    o.allowCredentials = false;
    EXPECT_TRUE(Cors(o)) << origins;
  }
}

// The clock is injected through o.now, and counts are kept per clientAddress. Trace: three hits at
// t=0 pass and the fourth gets 429, as does a hit at t=59. At t=60 the window has ended and the
// count restarts.
TEST(Limiter, FixedWindowPerKey) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  LimiterOptions o;
  o.max = 3;
  o.window = std::chrono::seconds(60);
  o.now = [&] { return now; };
  App app;
  app.Get("/x", FixedWindowLimiter(o), [](Context& c) { c.Text(200, "ok"); });
  auto hit = [&](std::string addr) {
    Request req;
    req.method = "GET";
    req.target = "/x";
    req.ParseTarget();
    req.clientAddress = std::move(addr);
    Response res;
    app.Handle(req, res);
    return res.status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hit("10.0.0.1"), 200);
  EXPECT_EQ(hit("10.0.0.1"), 429);
  EXPECT_EQ(hit("10.0.0.2"), 200);  // another address has its own window
  now += std::chrono::seconds(59);
  EXPECT_EQ(hit("10.0.0.1"), 429);  // refused requests count too, window unchanged
  now += std::chrono::seconds(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hit("10.0.0.1"), 200);  // a new window
  EXPECT_EQ(hit("10.0.0.1"), 429);
}

// A missing Content-Type is read as JSON, and parameters after ';' are ignored. A NUL anywhere
// refuses the body while other control characters pass. Nesting is capped at 128, brackets inside
// strings do not count, and a megabyte of open brackets is refused.
TEST(Context, BodyJSONFollowsTheContentType) {
  struct Case {
    std::string type, body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"a":1})", true},
      {"application/json; charset=utf-8", R"({"a":1})", true},
      {"", R"({"a":1})", true},
      {"text/plain", R"({"a":1})", false},
      {"application/json", R"({"a":)", false},
      {"application/json", "", false},
      // A NUL in any text or member name, however deep, refuses the body.
      {"application/json", R"({"username":"admin\u0000junk"})", false},
      {"application/json", R"({"a\u0000":1})", false},
      {"application/json", R"([{"b":[1,"\u0000"]}])", false},
      {"application/json", R"({"a":"\u0001 \u00e9"})", true},
      // Nesting: 128 levels are read, 129 are not; brackets in texts do not count.
      {"application/json", std::string(128, '[') + std::string(128, ']'), true},
      {"application/json", std::string(129, '[') + std::string(129, ']'), false},
      {"application/json", "[\"" + std::string(500, '[') + "\"]", true},
      {"application/json", std::string(1 << 20, '['), false},
  };
  for (const auto& tc : cases) {
    Request req;
    if (!tc.type.empty()) req.headers.Add("Content-Type", tc.type);
    req.body = tc.body;
    Response res;
    App app;
    // The Context is built directly over the app, request and response, with no routing involved.
    Context c(app, req, res);
    EXPECT_EQ(c.BodyJSON().has_value(), tc.ok) << tc.type << " " << tc.body;
  }
}

}  // namespace
}  // namespace kestrelon::http
