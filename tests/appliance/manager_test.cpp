// The manager over real HTTP on its Unix socket, with the stand-in CLI and an
// attendance API that does not answer: session state, CSRF, recovery sign-in
// and its limiter, guards, the error writer, the network routes, the CA
// download, the audit chain and the UI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "appliance/auditchain/auditchain.h"
#include "appliance/fixture.h"
#include "common/text.h"
#include "log/log.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using kestrelon::testing::HttpClient;
using kestrelon::testing::HttpResponse;
using testing::CSRF;
using testing::ManagerServer;
using testing::ManualClock;
using testing::TempDir;

// Every sign-in uses this credential. The tests search the audit chain and the logs for it to show
// it is never written there.
constexpr std::string_view kCredential = "orange-kettle-harbour-42";

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLayout(log::Layout::kAppliance);  // as the program sets it
    // Server threads may log concurrently, so each line is appended under mu_.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // Restores the default sink and layout so later tests are unaffected.
    log::SetSink(nullptr);
    log::SetLayout(log::Layout::kStandard);
  }
  std::vector<Json> Lines() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    // Lines that are not JSON are skipped.
    for (const auto& l : lines_)
      if (auto j = ParseJson(l)) out.push_back(*j);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // The 250 ms fraction makes audit timestamps show sub-second digits. The data directory variable
  // is inherited by the CLI that the manager runs.
  ManagerTest() : clock_(Instant(std::chrono::seconds(1'772'600'767)) + 250ms) {
    ::setenv("BRINDLEMAR_DATA_DIR", dir_.path().c_str(), 1);
  }
  ~ManagerTest() override { ::unsetenv("BRINDLEMAR_DATA_DIR"); }

  // adjust edits the options before the server is built. Callers that start a second manager reset
  // server_ first.
  ManagerServer& Start(std::function<void(manager::Options&)> adjust = nullptr) {
    auto o = testing::BaseOptions(dir_.path(), clock_.Source());
    if (adjust) adjust(o);
    server_ = std::make_unique<ManagerServer>(std::move(o));
    return *server_;
  }
  DataDir Dir() const { return DataDir{dir_.path()}; }
  // Decodes the whole chain. A decode failure fails the test and yields an empty list.
  std::vector<AuditEvent> AuditEvents() {
    auto events = DecodeAuditChain(testing::Slurp(Dir().AuditLog()));
    EXPECT_TRUE(events);
    return events ? *events : std::vector<AuditEvent>{};
  }
  // The stand-in's invocations: one JSON object per line.
  std::vector<Json> Invocations() {
    std::vector<Json> out;
    // Blank lines, including the one after the final newline, are skipped.
    for (const auto& l : Split(testing::Slurp(dir_ / "state/standin-cli.log"), '\n'))
      if (!l.empty()) out.push_back(*ParseJson(l));
    return out;
  }
  // Writes the credential file and signs in through the recovery route. The returned client holds
  // both the CSRF cookie and the session cookie, and the sign-in adds one audit record.
  HttpClient SignedIn() {
    testing::SetRecoveryCredential(Dir(), std::string(kCredential));
    HttpClient c = server_->Client();
    auto r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}}, CSRF(c));
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }

  TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<ManagerServer> server_;
};

// Each response kind checked with this helper must carry these exact values.
void ExpectSecurityHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
}

// Returns the whole Set-Cookie header for the name, attributes included, or empty when the
// response did not set it.
std::string CookieHeader(const HttpResponse& r, std::string_view name) {
  for (const auto& v : r.HeaderValues("Set-Cookie"))
    if (HasPrefix(v, std::string(name) + "=")) return v;
  return {};
}

TEST_F(ManagerTest, SessionStateSetsTheCSRFCookieOnce) {
  auto& s = Start();
  HttpClient c = s.Client();
  auto r = c.Get("/appliance/api/session");
  ASSERT_EQ(r.status, 200);
  // With nothing on disk and an API at port 1, every flag is false and neither mode nor name
  // appears.
  EXPECT_EQ(r.body, R"({"authenticated":false,"recovery_credential_set":false,"setup_complete":false,)"
                    R"("api_available":false})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  ExpectSecurityHeaders(r);
  const std::string cookie = CookieHeader(r, "APPLIANCE-XSRF");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(c.cookies["APPLIANCE-XSRF"].size(), 32u);  // base64url of 24 bytes
  EXPECT_EQ(cookie, "APPLIANCE-XSRF=" + c.cookies["APPLIANCE-XSRF"] + "; Path=/; SameSite=Strict");
  // Kept while it is long enough; replaced when shorter than 16 characters.
  EXPECT_TRUE(CookieHeader(c.Get("/appliance/api/session"), "APPLIANCE-XSRF").empty());
  c.cookies["APPLIANCE-XSRF"] = "short";
  // The short cookie is replaced, and because the request says it came over https, the new cookie
  // is marked Secure.
  r = c.Get("/appliance/api/session", {{"X-Forwarded-Proto", "https"}});
  EXPECT_TRUE(HasSuffix(CookieHeader(r, "APPLIANCE-XSRF"), "; Secure; SameSite=Strict")) << CookieHeader(r, "APPLIANCE-XSRF");

  // The flags come from files read on each request, so writing them changes the answer without a
  // restart.
  testing::WriteFile(Dir().SetupComplete(), "");
  testing::SetRecoveryCredential(Dir(), "anything long enough");
  EXPECT_EQ(c.Get("/appliance/api/session").body,
            R"({"authenticated":false,"recovery_credential_set":true,"setup_complete":true,"api_available":false})");
}

TEST_F(ManagerTest, RecoverySignInOutAndItsAuditRecords) {
  auto& s = Start();
  HttpClient c = s.Client();
  // CSRF first, before anything else is looked at.
  auto r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"missing or invalid CSRF token; reload the page"})");
  ExpectSecurityHeaders(r);
  r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}},
                 {{"X-Appliance-XSRF", "0123456789abcdef0123"}});
  EXPECT_EQ(r.status, 403);  // a header without the matching cookie
  auto csrf = CSRF(c);
  // The unknown field "extra" is rejected once the CSRF check has passed.
  r = c.Post("/appliance/api/session/recovery", R"({"credential":"x","extra":1})", csrf);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "invalid request body");
  // Without a credential file the route answers 409 and writes no audit record, as the next check
  // shows.
  r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}}, csrf);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.ErrorText(),
            "no Appliance Recovery Credential has been created; finish setup or run: brindlemar recovery-credential set");
  EXPECT_FALSE(std::filesystem::exists(Dir().AuditLog()));

  testing::SetRecoveryCredential(Dir(), std::string(kCredential));
  // A wrong credential gets 401, no session cookie, and one denied audit record.
  r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", "not it"}}, csrf);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"the recovery credential is incorrect"})");
  EXPECT_FALSE(c.cookies.contains("brindlemar_appliance"));
  r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}}, csrf);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"authenticated":true,"mode":"recovery"})");
  const std::string token = c.cookies["brindlemar_appliance"];
  // The session cookie lasts 1800 s and is scoped to /appliance.
  EXPECT_EQ(CookieHeader(r, "brindlemar_appliance"),
            "brindlemar_appliance=" + token + "; Path=/appliance; Max-Age=1800; HttpOnly; Secure; SameSite=Strict");

  // Once signed in, the session state adds the mode, the display name and the permissions.
  r = c.Get("/appliance/api/session");
  EXPECT_EQ(r.body, R"({"authenticated":true,"recovery_credential_set":true,"setup_complete":false,)"
                    R"("mode":"recovery","name":"Recovery credential","can_view":true,"can_manage":true,)"
                    R"("api_available":false})");

  // Sign-out needs no CSRF header and clears only the recovery cookie.
  r = c.Post("/appliance/api/session/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The clearing cookie has an empty value, Max-Age=0 and the same path, without SameSite.
  EXPECT_EQ(CookieHeader(r, "brindlemar_appliance"), "brindlemar_appliance=; Path=/appliance; Max-Age=0; HttpOnly; Secure");
  EXPECT_EQ(c.Get("/appliance/api/network").ErrorText(), "sign in required");

  const auto events = AuditEvents();
  // Only the two sign-in attempts were recorded. The 400, the 409 and the sign-out added nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].actor, "recovery-credential");
  EXPECT_EQ(events[0].action, "appliance.recovery_login");
  EXPECT_EQ(events[0].result, "denied");
  EXPECT_EQ(events[1].result, "ok");
  EXPECT_TRUE(events[0].details.empty());
  // The clock's 250 ms appears as ".25", with trailing zeros dropped.
  EXPECT_EQ(events[0].ts, "2026-03-04T05:06:07.25Z");
  // No secret in the chain.
  const std::string chain = testing::Slurp(Dir().AuditLog());
  EXPECT_EQ(chain.find(kCredential), std::string::npos);
  // Searching for a 20-character prefix is enough to show the token is not stored.
  EXPECT_EQ(chain.find(token.substr(0, 20)), std::string::npos);
}

TEST_F(ManagerTest, EleventhRecoveryAttemptIsLockedOutEvenWhenCorrect) {
  auto& s = Start();
  testing::SetRecoveryCredential(Dir(), std::string(kCredential));
  HttpClient c = s.Client();
  auto csrf = CSRF(c);
  // Ten wrong tries, 30 s apart; the last one starts the lock.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(c.PostJSON("/appliance/api/session/recovery", Json{{"credential", "guess"}}, csrf).status, 401) << i;
    clock_.Advance(30s);
  }
  auto r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}}, csrf);
  // Even the correct credential is refused with 429.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"too many failed attempts; try again in 15 minutes"})");
  // This lands exactly 15 minutes after the tenth failure, when the lock has ended.
  clock_.Advance(15min - 30s);
  EXPECT_EQ(c.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}}, csrf).status, 200);
  // The ten denials, the locked-out attempt and the success each add one record.
  EXPECT_EQ(AuditEvents().size(), 12u);
}

TEST_F(ManagerTest, RecoverySessionEndsAtItsExpirySecond) {
  auto& s = Start();
  HttpClient c = SignedIn();
  (void)s;
  // Expiry is the sign-in second rounded down, plus 30 minutes. The 250 ms are dropped, so the
  // session lasts 29 min 59.75 s.
  const Instant expiry = std::chrono::floor<std::chrono::seconds>(clock_.Now()) + 30min;
  clock_.Set(expiry - 1ms);
  // 1 ms before the expiry second, the session still works.
  EXPECT_EQ(c.Get("/appliance/api/network").status, 200);
  clock_.Set(expiry);
  auto r = c.Get("/appliance/api/network");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"sign in required"})");
  EXPECT_EQ(c.Get("/appliance/api/session").JSON()["authenticated"], false);
}

TEST_F(ManagerTest, GuardsWantCSRFOnPostOnly) {
  Start();
  HttpClient c = SignedIn();
  // Appending "x" to this value gives a header that no longer matches the cookie.
  const std::string xsrf = c.cookies["APPLIANCE-XSRF"];
  // GET without the header passes.
  EXPECT_EQ(c.Get("/appliance/api/network").status, 200);
  // POST without it, or with a wrong one, is refused before anything else.
  for (const kestrelon::testing::HeaderList& h :
       {kestrelon::testing::HeaderList{}, kestrelon::testing::HeaderList{{"X-Appliance-XSRF", xsrf + "x"}}}) {
    for (const char* path : {"/appliance/api/network", "/appliance/api/network/confirm", "/appliance/api/network/revert"}) {
      auto r = c.Post(path, "{}", h);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.ErrorText(), "missing or invalid CSRF token; reload the page");
    }
  }
  // Without a session: 401 after the CSRF check.
  HttpClient anon = server_->Client();
  EXPECT_EQ(anon.Post("/appliance/api/network/revert", "", CSRF(anon)).ErrorText(), "sign in required");
  EXPECT_EQ(anon.Get("/appliance/api/network").status, 401);
  // The refused POSTs and the anonymous requests never reached the CLI.
  EXPECT_TRUE(Invocations().size() == 1);  // only the signed-in GET ran the CLI
}

TEST_F(ManagerTest, NetworkOverviewMergesTheCLIsAnswer) {
  Start();
  // Runtime values come from the env files, and quotes around a value are removed.
  testing::WriteFile(Dir().RuntimeEnv(),
                     "BRINDLEMAR_HOSTNAME=front.site.example\nBRINDLEMAR_DEFAULT_SNI='front.site.example'\n"
                     "BRINDLEMAR_SITE_ADDRESSES=https://front.site.example\n");
  testing::WriteFile(Dir().ApplianceEnv(), "# site\nBRINDLEMAR_DOMAIN=site.example\n");
  HttpClient c = SignedIn();
  auto r = c.Get("/appliance/api/network");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["hostname"], "front.site.example");
  EXPECT_EQ(j["default_sni"], "front.site.example");
  EXPECT_EQ(j["site_addresses"], "https://front.site.example");
  EXPECT_EQ(j["domain"], "site.example");
  EXPECT_TRUE(j["interfaces"].is_array());
  // Listed interfaces exclude loopback, and every address carries a prefix length.
  for (const auto& i : j["interfaces"]) {
    EXPECT_NE(i["interface"], "lo");
    EXPECT_NE(i["address"].get<std::string>().find('/'), std::string::npos);
  }
  EXPECT_EQ(j["certificates"], Json::array());
  // With neither a customer certificate nor a CA root, the source is local-ca and no CA is
  // available.
  EXPECT_EQ(j["certificate"], (Json{{"source", "local-ca"}, {"ca_available", false}}));
  EXPECT_EQ(j["ca_available"], false);
  // From the stand-in's show command.
  EXPECT_EQ(j["interface"], "eth0");
  EXPECT_EQ(j["current_address"], "192.168.60.10/24");
  EXPECT_EQ(j["mode"], "dhcp");
  EXPECT_EQ(j["container"], false);
  const auto calls = Invocations();
  ASSERT_EQ(calls.size(), 1u);
  // The overview runs the CLI once, as actor "system" rather than as the signed-in identity.
  EXPECT_EQ(calls[0], (Json{{"args", {"network", "show", "--json"}}, {"actor", "system"}}));

  // A customer certificate that does not parse.
  testing::WriteFile(Dir().CustomCert(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(c.Get("/appliance/api/network").JSON()["certificate"], (Json{{"source", "customer"}, {"unreadable", true}}));
}

TEST_F(ManagerTest, AddressChangeConfirmAndRevertThroughTheCLI) {
  Start();
  HttpClient c = SignedIn();
  auto csrf = CSRF(c);
  const Json change = {{"mode", "static"}, {"address", "192.168.60.50/24"}, {"gateway", "192.168.60.1"},
                       {"dns", "1.1.1.1, 8.8.8.8"}, {"confirm_seconds", 0}};
  // Validation comes before step-up: no audit record, no CLI run.
  Json invalid = change;
  // /31 is outside the allowed prefix range. Because validation comes first, the wrong password is
  // never checked.
  invalid["address"] = "192.168.60.50/31";
  invalid["password"] = "wrong";
  auto r = c.PostJSON("/appliance/api/network", invalid, csrf);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorText(), "the prefix must be between /8 and /30");
  EXPECT_EQ(AuditEvents().size(), 1u);  // the sign-in
  // An empty password fails at once, without an audit record.
  r = c.PostJSON("/appliance/api/network", change, csrf);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"step_up":"failed","error":"password confirmation failed"})");
  EXPECT_EQ(AuditEvents().size(), 1u);
  Json wrong = change;
  wrong["password"] = "not the credential";
  r = c.PostJSON("/appliance/api/network", wrong, csrf);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"step_up":"failed","error":"password confirmation failed"})");
  Json right = change;
  right["password"] = kCredential;
  r = c.PostJSON("/appliance/api/network", right, csrf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"applying":true})");
  auto events = AuditEvents();
  ASSERT_EQ(events.size(), 4u);  // sign-in, denied and confirmed step-up, and the CLI's own record
  EXPECT_EQ(events[1].action, "appliance.step_up");
  EXPECT_EQ(events[1].result, "denied");
  EXPECT_EQ(events[1].details, (AuditDetails{{"purpose", "change network settings"}}));
  EXPECT_EQ(events[2].result, "ok");
  EXPECT_EQ(events[3].actor, "recovery-credential");
  EXPECT_EQ(events[3].action, "network.apply");
  // The DNS list is passed space-separated, and confirm_seconds 0 is sent as 120.
  EXPECT_EQ(Invocations().back(),
            (Json{{"args", {"network", "apply", "--static", "192.168.60.50/24", "--gateway", "192.168.60.1", "--dns",
                            "1.1.1.1 8.8.8.8", "--confirm-seconds", "120"}},
                  {"actor", "recovery-credential"}}));
  EXPECT_TRUE(std::filesystem::exists(Dir().NetworkPending()));
  // The pending new address is shown without its prefix.
  EXPECT_EQ(c.Get("/appliance/api/network").JSON()["pending"]["new_address"], "192.168.60.50");

  // Names wait for the pending change.
  r = c.PostJSON("/appliance/api/network", Json{{"hostname", "front"}, {"password", kCredential}}, csrf);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.ErrorText(), "confirm or restore the pending address change before saving names");

  // Confirming through another address is refused by the CLI: 422 with its summary and output.
  r = c.Post("/appliance/api/network/confirm", "ignored", {csrf[0], {"Host", "10.0.0.9:443"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"error":"confirm from the new address 192.168.60.50; this request reached 10.0.0.9",)"
                    R"("output":"brindlemar: confirm from the new address 192.168.60.50; this request reached 10.0.0.9"})");
  EXPECT_EQ(Invocations().back()["args"], (Json{"network", "confirm", "--address", "10.0.0.9"}));
  // Through a name: no --address.
  r = c.Post("/appliance/api/network/confirm", "", {csrf[0], {"Host", "front.site.example"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"confirmed":true,"reverted":false})");
  EXPECT_EQ(Invocations().back()["args"], (Json{"network", "confirm"}));
  EXPECT_FALSE(std::filesystem::exists(Dir().NetworkPending()));

  // DHCP, then revert.
  r = c.PostJSON("/appliance/api/network", Json{{"mode", "dhcp"}, {"confirm_seconds", 30}, {"password", kCredential}},
                 csrf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Invocations().back()["args"], (Json{"network", "apply", "--dhcp", "--confirm-seconds", "30"}));
  r = c.Post("/appliance/api/network/revert", "", csrf);
  EXPECT_EQ(r.body, R"({"confirmed":false,"reverted":true})");
  // The revert undid the DHCP change, leaving the static address that was confirmed earlier.
  EXPECT_EQ(c.Get("/appliance/api/network").JSON()["current_address"], "192.168.60.50/24");
  r = c.Post("/appliance/api/network/revert", "", csrf);
  // With nothing pending, the CLI's error passes through as 422.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.ErrorText(), "no address change is waiting for confirmation");

  // Names now pass, and the chain stayed whole across both processes.
  r = c.PostJSON("/appliance/api/network", Json{{"hostname", "Front"}, {"domain", "Site.Example"}, {"password", kCredential}},
                 csrf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Invocations().back()["args"], (Json{"network", "names", "--hostname", "front", "--domain", "site.example"}));
  EXPECT_EQ(c.Get("/appliance/api/network").JSON()["hostname"], "front.site.example");
  // The records written by the manager and by the CLI link into one valid chain.
  EXPECT_TRUE(VerifyAuditChain(testing::Slurp(Dir().AuditLog())));
  EXPECT_EQ(testing::Slurp(Dir().AuditLog()).find(kCredential), std::string::npos);
}

TEST_F(ManagerTest, CLIFailuresAndUndecodableShowOutput) {
  TempDir bin;
  const std::string script = bin / "broken-cli";
  // The script prints 5000 x's and a newline, then a prefixed error line on stderr, and exits with
  // status 4.
  testing::WriteFile(script, "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x\necho\necho 'brindlemar: disk full' >&2\nexit 4\n");
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::string cli;
    int status;
    std::string error;
    size_t outputSize;
  };
  // Failures to run the CLI are 422 with its output, cut here from over 5000 characters to 4000.
  // Output that is not JSON is a 500 without an output field.
  const std::vector<Case> cases = {
      {script, 422, "disk full", 4000},
      {"/bin/false", 422, "exit status 1", 0},
      {"/nonexistent/brindlemar", 422, "fork/exec /nonexistent/brindlemar: no such file or directory", 0},
      {"/bin/echo", 500, "read network address: the CLI's output is not JSON", 0},
  };
  for (const auto& k : cases) {
    // The previous manager shuts down before a new one listens on the same socket path.
    server_.reset();
    Start([&](manager::Options& o) { o.config.cli = k.cli; });
    HttpClient c = SignedIn();
    auto r = c.Get("/appliance/api/network");
    EXPECT_EQ(r.status, k.status) << k.cli << " " << r.body;
    EXPECT_EQ(r.ErrorText(), k.error) << k.cli;
    if (k.status == 422) {
      EXPECT_EQ(r.JSON()["output"].get<std::string>().size(), k.outputSize) << k.cli;
    }
  }
  // The tail is the end of the output.
  server_.reset();
  Start([&](manager::Options& o) { o.config.cli = script; });
  HttpClient c = SignedIn();
  const std::string output = c.Get("/appliance/api/network").JSON()["output"];
  // The 4000 characters kept are the last ones, so the final error line survives the cut.
  EXPECT_TRUE(HasSuffix(output, "x\nbrindlemar: disk full"));
}

TEST_F(ManagerTest, CACertificateDownload) {
  Start();
  HttpClient c = server_->Client();
  // The CA download needs no sign-in. Before the root file exists, it answers with a JSON 404.
  auto r = c.Get("/appliance/api/network/ca.crt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"the local certificate authority has not been created yet"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  testing::WriteFile(Dir().LocalCARoot(), pem);
  r = c.Get("/appliance/api/network/ca.crt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pem);
  // The file's bytes are served unchanged, with the CA content type and an attachment name.
  EXPECT_EQ(r.Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"brindlemar-ca.crt\"");
  ExpectSecurityHeaders(r);
}

TEST_F(ManagerTest, ACorruptAuditChainIsLoggedAndRequestsStillSucceed) {
  Start();
  testing::WriteFile(Dir().AuditLog(), "not json\n");
  LogCapture logs;
  HttpClient c = SignedIn();  // appends (and fails to) once
  clock_.Advance(1s);
  auto r = c.PostJSON("/appliance/api/session/recovery", Json{{"credential", "wrong"}}, CSRF(c));
  EXPECT_EQ(r.status, 401);
  // Failed appends leave the corrupt file untouched.
  EXPECT_EQ(testing::Slurp(Dir().AuditLog()), "not json\n");
  int warnings = 0;
  for (const auto& l : logs.Lines()) {
    if (l.value("msg", "") != "audit write failed") continue;
    ++warnings;
    EXPECT_EQ(l["level"], "WARN");
    EXPECT_EQ(l["action"], "appliance.recovery_login");
    EXPECT_TRUE(HasPrefix(l["err"].get<std::string>(), "audit log is corrupt: line 1: ")) << l.dump();
    EXPECT_EQ(l.dump().find(kCredential), std::string::npos);
  }
  // One warning per failed append: the sign-in and the wrong attempt.
  EXPECT_EQ(warnings, 2);
}

TEST_F(ManagerTest, PlaceholderPageAndUITree) {
  Start();
  HttpClient c = server_->Client();
  // Without a UI directory, every one of these paths serves the same built-in page, and each sets
  // the CSRF cookie.
  for (const char* path : {"/appliance", "/appliance/", "/appliance/network/settings", "/setup", "/setup/step/2"}) {
    c.cookies.clear();
    auto r = c.Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("/appliance/api/network"), std::string::npos);
    EXPECT_NE(r.body.find("/login?next=/appliance"), std::string::npos);
    EXPECT_TRUE(c.cookies.contains("APPLIANCE-XSRF")) << path;
    ExpectSecurityHeaders(r);
  }
  // An unknown path under /appliance gets 404 for POST.
  EXPECT_EQ(c.Post("/appliance/nothing", "").status, 404);

  TempDir ui;
  testing::WriteFile(ui / "index.html", "<!doctype html><title>UI</title>");
  testing::WriteFile(ui / "assets/app.js", "console.log(1)");
  // This file sits beside the UI directory, outside its tree.
  testing::WriteFile(ui.path() + "/../secret.txt", "outside");
  server_.reset();
  Start([&](manager::Options& o) { o.config.uiDir = ui.path(); });
  c = server_->Client();
  auto r = c.Get("/appliance/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1)");
  // Assets are cached as immutable for a year and set no CSRF cookie.
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(c.cookies.contains("APPLIANCE-XSRF"));
  // A missing asset or a directory is a plain-text 404, not the index page.
  for (const char* missing : {"/appliance/assets/none.js", "/appliance/assets/sub/"}) {
    r = c.Get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }
  // Paths are cleaned before they name a file: what climbs out of the tree is
  // just another page of the UI.
  for (const char* climb : {"/appliance/assets/../../secret.txt", "/appliance/assets/%2e%2e/%2e%2e/secret.txt",
                            "/appliance/assets"}) {
    r = c.Get(climb);
    EXPECT_EQ(r.body, "<!doctype html><title>UI</title>") << climb;
  }
  // Any other page path gets index.html with no-store and a CSRF cookie.
  r = c.Get("/appliance/settings");
  EXPECT_EQ(r.body, "<!doctype html><title>UI</title>");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(c.cookies.contains("APPLIANCE-XSRF"));
  std::filesystem::remove(ui / "index.html");
  // With index.html removed, page routes answer 404.
  EXPECT_EQ(c.Get("/setup").status, 404);
  std::filesystem::remove(ui.path() + "/../secret.txt");
}

}  // namespace
}  // namespace kestrelon::appliance
