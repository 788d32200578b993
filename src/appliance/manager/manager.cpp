/*
 * Serves the appliance manager's HTTP API and UI. Create parses the API base URL and builds the
 * client, then the constructor wires the session signer, the recovery-credential verifier, the
 * authenticator and the audit chain, and registers every route. Guard wraps the network handlers
 * so that each request passes the CSRF check, then authentication, then the permission check,
 * before the handler's JSON answer or problem is written. Recovery login issues a signed,
 * short-lived cookie. Network reads and changes go through the external CLI, and audit failures
 * are only logged.
 */
#include "appliance/manager/manager.h"

#include "appliance/manager/body.h"
#include "appliance/manager/clirun.h"
#include "appliance/manager/network.h"
#include "appliance/manager/ui.h"
#include "log/log.h"

namespace kestrelon::appliance::manager {

namespace {

// Lifetime of a recovery session, used both as the signed token's TTL and as the cookie's Max-Age
// (30 minutes gives 1800 seconds).
constexpr auto kRecoveryTTL = std::chrono::minutes(30);
// Purpose text handed to the step-up check that must pass before a network change runs.
constexpr std::string_view kNetworkPurpose = "change network settings";
// Actor recorded for CLI runs made for no particular user, such as the read-only "network show".
constexpr std::string_view kSystemActor = "system";
constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; frame-ancestors 'none'";

// Registered with Use before any route in Routes and ends with Next, so these headers are set
// before the handler runs and are present on every response, problem responses included.
void SecurityHeaders(http::Context& c) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("X-Frame-Options", "DENY");
  c.SetHeader("Referrer-Policy", "same-origin");
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Content-Security-Policy", kCSP);
  c.Next();
}

// Builds a JSON object from literal pairs in order; if a key repeats, the later value replaces the
// earlier one.
Json Object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

}  // namespace

// Each flag writes straight into its Config field when parsed, so c must stay alive until the
// flags are parsed.
void RegisterFlags(cli::FlagSet& f, Config& c) {
  f.String("socket", &c.socket, "/run/appliance/manager.sock", "unix socket Caddy proxies to");
  f.String("listen", &c.listen, "", "additional TCP listen address (development only)");
  f.String("cli", &c.cli, "/usr/local/sbin/brindlemar", "brindlemar CLI");
  f.String("data-dir", &c.dataDir, "/var/lib/brindlemar", "appliance data directory");
  f.String("root", &c.root, "/opt/brindlemar", "appliance releases directory");
  f.String("api", &c.api, "https://127.0.0.1", "Brindlemar API base URL used to validate sessions");
  f.Bool("jobs-direct", &c.jobsDirect, false,
         "run jobs as child processes instead of systemd units (development only)");
  f.String("ui-dir", &c.uiDir, "", "serve the Appliance UI from this directory (development only)");
}

// A malformed api flag fails here, before the Manager is built. The constructor is private, so the
// object is made with new rather than make_unique.
Result<std::unique_ptr<Manager>> Manager::Create(Options opts) {
  auto base = ParseBaseURL(opts.config.api);
  if (!base) return Fail(base.error());
  ApiClient api(*base, DataDir{opts.config.dataDir}, opts.apiTimeout);
  return std::unique_ptr<Manager>(new Manager(std::move(opts), std::move(api)));
}

namespace {
http::AppOptions AppOptionsOfManager() {
  http::AppOptions o;
  o.serverHeader = "Kestrelon";
  o.appName = "Brindlemar appliance manager";
  return o;
}
}  // namespace

// The initializers read opts_ rather than opts because opts has already been moved into opts_.
// Members are built in header order, so signer_ and api_ exist before auth_ takes them. Routes
// runs last, once every member its handlers use is ready.
Manager::Manager(Options opts, ApiClient api)
    : opts_(std::move(opts)),
      dir_{opts_.config.dataDir},
      api_(std::move(api)),
      signer_(dir_.SessionKey(), opts_.now),
      verifier_(dir_.RecoveryCredential(), opts_.now),
      auth_(signer_, api_, opts_.now),
      audit_(dir_.AuditLog(), opts_.now, opts_.offset),
      app_(AppOptionsOfManager()) {
  Routes();
}

Manager::~Manager() = default;

void Manager::Routes() {
  // Adapts a member handler into an http::Handler that captures this, so app_'s handlers are valid
  // only while this Manager lives.
  auto bind = [this](void (Manager::*m)(http::Context&)) {
    return http::Handler([this, m](http::Context& c) { (this->*m)(c); });
  };
  app_.Use(SecurityHeaders);
  app_.Get("/appliance/api/session", bind(&Manager::handleSession));
  app_.Post("/appliance/api/session/recovery", bind(&Manager::handleRecoveryLogin));
  app_.Post("/appliance/api/session/logout", bind(&Manager::handleLogout));
  app_.Get("/appliance/api/network/ca.crt", bind(&Manager::handleCACertificate));
  // Reading the overview needs the view permission; the three changing routes need the manage
  // permission.
  app_.Get("/appliance/api/network", Guard(kPermView, &Manager::handleNetwork));
  app_.Post("/appliance/api/network", Guard(kPermManage, &Manager::handleNetworkChange));
  app_.Post("/appliance/api/network/confirm", Guard(kPermManage, &Manager::handleNetworkConfirm));
  app_.Post("/appliance/api/network/revert", Guard(kPermManage, &Manager::handleNetworkRevert));
  // The UI: "/appliance" and "/setup" themselves and every GET below them
  // that no route above took.
  app_.Get("/appliance", bind(&Manager::handleUI));
  app_.Get("/setup", bind(&Manager::handleUI));
  // Methods other than GET and HEAD are passed on with Next, so under these prefixes only reads
  // fall through to the UI.
  const auto below = [this](http::Context& c) {
    if (c.Method() == "GET" || c.Method() == "HEAD") return handleUI(c);
    c.Next();
  };
  app_.Use("/appliance", below);
  app_.Use("/setup", below);
}

// Checks run in a fixed order: the CSRF check (skipped for GET), authentication, then the
// permission, and only then the handler. A handler's error becomes a problem response, and its
// success is written as 200 JSON.
http::Handler Manager::Guard(std::string_view permission, GuardedHandler h) {
  return [this, perm = std::string(permission), h](http::Context& c) {
    if (c.Method() != "GET" && !CSRFValid(c)) return WriteProblem(c, Problem::HTTP(403, std::string(kCSRFMessage)));
    auto p = auth_.Authenticate(c);
    if (!p) return WriteProblem(c, Problem::From(p.error()));
    if (!p->Has(perm)) return WriteProblem(c, Problem::From(ErrPermissionDenied()));
    auto answer = (this->*h)(c, *p);
    if (!answer) return WriteProblem(c, answer.error());
    c.JSON(200, *answer);
  };
}

// An audit write failure is logged with the action and error text but never fails the request that
// caused it.
void Manager::Audit(std::string_view actor, std::string_view action, std::string_view result,
                    const AuditDetails& details) {
  if (auto ok = audit_.Append(actor, action, result, details); !ok) {
    log::Warn().Str("action", action).Str("err", ok.error().text()).Msg("audit write failed");
  }
}

// Runs the configured CLI under the per-run deadline from the options (300 seconds by default). A
// failed run becomes a CLI problem carrying the run's summary and output.
Answer<std::string> Manager::RunCLI(std::vector<std::string> args, const std::string& actor) {
  CLIRun run;
  run.path = opts_.config.cli;
  run.args = std::move(args);
  run.actor = actor;
  run.deadline = opts_.cliDeadline;
  auto out = manager::RunCLI(run);
  if (!out) return Refuse(Problem::CLI(out.error().summary, out.error().output));
  return *out;
}

// Answers unauthenticated callers too and always sets the CSRF cookie, so the UI can obtain a
// token before its first POST.
void Manager::handleSession(http::Context& c) {
  EnsureCSRFCookie(c);
  Json out = Json::object();
  out["authenticated"] = false;
  out["recovery_credential_set"] = verifier_.Exists();
  out["setup_complete"] = PathExists(dir_.SetupComplete());
  auto p = auth_.Authenticate(c);
  if (p) {
    out["authenticated"] = true;
    out["mode"] = p->mode;
    out["name"] = p->name;
    // A recovery session may view and manage whatever the principal's permission set holds.
    out["can_view"] = p->IsRecovery() || p->Has(kPermView);
    out["can_manage"] = p->IsRecovery() || p->Has(kPermManage);
    // For a recovery session the API is asked directly; any other authenticated caller is reported
    // as having the API available without asking.
    out["api_available"] = p->IsRecovery() ? api_.Available() : true;
  } else {
    // When authentication failed because the API was unreachable, the answer is false without a
    // second probe; any other failure asks the API.
    out["api_available"] = Is(p.error(), ErrAPIUnavailable()) ? false : api_.Available();
  }
  c.JSON(200, out);
}

// This route is not wrapped by Guard, so it makes its own CSRF check before reading the body.
void Manager::handleRecoveryLogin(http::Context& c) {
  if (!CSRFValid(c)) return WriteProblem(c, Problem::HTTP(403, std::string(kCSRFMessage)));
  std::string credential;
  if (auto bad = DecodeBody(c.req().body, {{.name = "credential", .text = &credential}})) return WriteProblem(c, *bad);
  if (!verifier_.Exists()) {
    return WriteProblem(c, Problem::HTTP(409,
                                         "no Appliance Recovery Credential has been created; finish setup or run: "
                                         "brindlemar recovery-credential set"));
  }
  auto ok = verifier_.Verify(credential);
  // Both the accepted and the denied attempt are audited under the recovery actor before the
  // outcome is examined.
  Audit(kRecoveryActor, "appliance.recovery_login", ok ? "ok" : "denied");
  if (!ok) {
    // A wrong credential gives 401 with the verifier's text; any other verification error is
    // mapped by Problem::From.
    if (Is(ok.error(), credential::ErrIncorrect())) return WriteProblem(c, Problem::HTTP(401, ok.error().text()));
    return WriteProblem(c, Problem::From(ok.error()));
  }
  auto token = signer_.Issue(recovery::kKindRecovery, kRecoveryTTL);
  if (!token) return WriteProblem(c, Problem::From(token.error()));
  http::Cookie k;
  k.name = std::string(kRecoveryCookie);
  k.value = std::move(*token);
  k.path = "/appliance";
  // 30 minutes converted to seconds, 1800, so the cookie expires together with the token inside
  // it.
  k.maxAge = static_cast<int>(std::chrono::seconds(kRecoveryTTL).count());
  k.httpOnly = true;
  // The cookie is sent only over HTTPS, only under /appliance, never to scripts, and not with
  // cross-site requests.
  k.secure = true;
  k.sameSite = "Strict";
  c.SetCookie(std::move(k));
  c.JSON(200, Object({{"authenticated", true}, {"mode", std::string(kModeRecovery)}}));
}

// Replaces the recovery cookie by sending the same name and path with an empty value, which the
// browser drops at once. It needs neither a session nor a CSRF token.
void Manager::handleLogout(http::Context& c) {
  http::Cookie k;
  k.name = std::string(kRecoveryCookie);
  k.path = "/appliance";
  k.maxAge = 0;  // a negative max age: delete now ("Max-Age=0" on the wire)
  k.secure = true;
  k.httpOnly = true;
  c.SetCookie(std::move(k));
  c.JSON(200, Object({{"ok", true}}));
}

void Manager::handleCACertificate(http::Context& c) {
  // Any failure to read the CA root, including its absence, is answered with 404.
  auto data = ReadWholeFile(dir_.LocalCARoot());
  if (!data) {
    return WriteProblem(c, Problem::HTTP(404, "the local certificate authority has not been created yet"));
  }
  c.res().status = 200;
  c.res().body = std::move(*data);
  c.SetHeader("Content-Type", "application/x-x509-ca-cert");
  c.SetHeader("Content-Disposition", "attachment; filename=\"brindlemar-ca.crt\"");
}

void Manager::handleUI(http::Context& c) { ServeUI(c, opts_.config.uiDir); }

// Starts from the facts read from local files and the host, then merges the CLI's JSON object into
// them. Keys the CLI prints replace overview keys of the same name.
Answer<Json> Manager::handleNetwork(http::Context&, const Principal&) {
  Json out = NetworkOverview(dir_);
  auto shown = RunCLI({"network", "show", "--json"}, std::string(kSystemActor));
  if (!shown) return Refuse(shown.error());
  auto j = ParseJson(*shown);
  if (!j || !j->is_object()) {
    return Refuse(Problem::From(Error::Plain("read network address: " +
                                             std::string(j ? "the CLI did not print a JSON object"
                                                           : "the CLI's output is not JSON"))));
  }
  for (auto it = j->begin(); it != j->end(); ++it) out[it.key()] = it.value();
  return out;
}

// The body is decoded and validated before the step-up check, so malformed input is refused
// without a password check. The CLI runs only after both pass.
Answer<Json> Manager::handleNetworkChange(http::Context& c, const Principal& p) {
  NetworkChange req;
  if (auto bad = DecodeBody(c.req().body, {{.name = "hostname", .text = &req.hostname},
                                           {.name = "domain", .text = &req.domain},
                                           {.name = "mode", .text = &req.mode},
                                           {.name = "address", .text = &req.address},
                                           {.name = "gateway", .text = &req.gateway},
                                           {.name = "dns", .text = &req.dns},
                                           {.name = "confirm_seconds", .number = &req.confirmSeconds},
                                           {.name = "password", .text = &req.password}})) {
    return Refuse(*bad);
  }
  // Validation asks whether a change is already pending only for a names change, and answers by
  // checking for the pending-change file.
  auto args = ValidateNetworkChange(req, [this] { return PathExists(dir_.NetworkPending()); });
  if (!args) return Refuse(args.error());
  // Adapts the member Audit so the step-up check can record its own outcome in the same chain.
  const AuditFn audit = [this](std::string_view actor, std::string_view action, std::string_view result,
                               const AuditDetails& details) { Audit(actor, action, result, details); };
  if (auto ok = ConfirmStepUp(p, req.password, kNetworkPurpose, verifier_, api_, audit); !ok) {
    return Refuse(ok.error());
  }
  // The CLI run is attributed to the authenticated principal, not to the system actor.
  if (auto ran = RunCLI(std::move(*args), p.Actor()); !ran) return Refuse(ran.error());
  return Object({{"applying", true}});
}

Answer<Json> Manager::handleNetworkConfirm(http::Context& c, const Principal& p) {
  // The Host header the browser used is passed on, so when the appliance was reached by IPv4
  // address the confirm names that address.
  if (auto ran = RunCLI(ConfirmArgs(c.Header("Host")), p.Actor()); !ran) return Refuse(ran.error());
  return Object({{"confirmed", true}, {"reverted", false}});
}

Answer<Json> Manager::handleNetworkRevert(http::Context&, const Principal& p) {
  if (auto ran = RunCLI({"network", "revert"}, p.Actor()); !ran) return Refuse(ran.error());
  return Object({{"confirmed", false}, {"reverted", true}});
}

}  // namespace kestrelon::appliance::manager
