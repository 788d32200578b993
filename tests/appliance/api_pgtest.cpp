// The manager against the real attendance API (the built `api` program on a
// test database): API sessions, the admin rule, step-up through the API, the
// who-am-I cache, the readiness probe, and an API that goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "appliance/auditchain/auditchain.h"
#include "appliance/fixture.h"
#include "common/crypto.h"
#include "support/process.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using kestrelon::testing::HttpClient;
using testing::CSRF;
using testing::ManagerServer;
using testing::ManualClock;
using testing::TempDir;

// This one password is used both for signing in as either seeded user and for confirming a
// step-up.
constexpr std::string_view kPassword = "a long enough secret";
// The test sets this recovery credential in the data directory and signs in with it once the API
// is down.
constexpr std::string_view kCredential = "orange-kettle-harbour-42";

// Each test gets its own api process, its own manager server and its own temporary data directory,
// but they all share the suite's database and users.
class ManagerWithApi : public ::testing::Test {
 protected:
  // The admin and manager users are seeded once per suite with one shared bcrypt hash. The pool is
  // closed before any api process connects.
  static void SetUpTestSuite() {
    url_ = new std::string(kestrelon::testing::FreshDatabase("appliance_api"));
    auto pool = kestrelon::testing::OpenPool(*url_);
    const std::string hash = *BcryptHash(std::string(kPassword), 10);
    auto ok = pool->Exec(
        "INSERT INTO users (username, password_hash, full_name, email, role, first_login) VALUES "
        "('site.admin', $1, 'Site Admin', 'admin@site.example', 'admin', false), "
        "('site.manager', $1, 'Site Manager', 'manager@site.example', 'manager', false)",
        hash);
    ASSERT_TRUE(ok) << ok.error().text();
    pool->Close();
  }
  static void TearDownTestSuite() { delete url_; }

  // The manual clock starts at a fixed instant and moves only when a test advances it. That is how
  // the 30-second expiry of the who-am-I cache is stepped through.
  ManagerWithApi() : clock_(Instant(std::chrono::seconds(1'772'600'767))) {
    ::setenv("BRINDLEMAR_DATA_DIR", dir_.path().c_str(), 1);
    // A fresh port for each test, so every test starts its own api process.
    port_ = testing::FreePort();
    api_ = std::make_unique<kestrelon::testing::Process>(kestrelon::testing::Process::Start(
        testing::ApiPath(), {},
        {{"PORT", std::to_string(port_)}, {"DATABASE_URL", *url_}, {"SITE_TIMEZONE", "America/Jamaica"},
         {"ENV", "development"}, {"CORS_ALLOWED_ORIGINS", ""}, {"JOURNAL_DIR", ""}}));
    HttpClient probe = HttpClient::TCP(port_);
    bool up = false;
    // Up to 200 polls, 50 ms apart. If the API never comes up, the failure is recorded with its
    // stderr, but construction goes on.
    for (int i = 0; i < 200 && !up; ++i) {
      up = probe.Get("/healthz").status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << api_->Stderr();
    auto o = testing::BaseOptions(dir_.path(), clock_.Source());
    // The manager reaches the API over plain HTTP on loopback; here no proxy or TLS sits in
    // between.
    o.config.api = "http://127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<ManagerServer>(std::move(o));
  }
  // The manager server is destroyed first, then the API is stopped, and the data-directory
  // variable is cleared last.
  ~ManagerWithApi() override {
    server_.reset();
    StopApi();
    ::unsetenv("BRINDLEMAR_DATA_DIR");
  }

  // The null check lets a test stop the API part-way through to simulate its loss, and then the
  // destructor's call does nothing.
  void StopApi() {
    if (!api_) return;
    api_->Signal(SIGTERM);
    api_->Wait(15s);
    api_.reset();
  }
  // Signs in to the API and returns the session value.
  std::string ApiSession(std::string_view user) {
    // A new client on each call, so every call makes a separate API session for the user.
    HttpClient c = HttpClient::TCP(port_);
    auto r = c.PostJSON("/api/v1/auth/login", Json{{"username", user}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    return c.cookies["ks_session"];
  }
  // An empty session means an anonymous client with no session cookie.
  HttpClient ManagerClient(const std::string& session) {
    HttpClient c = server_->Client();
    if (!session.empty()) c.cookies["ks_session"] = session;
    return c;
  }
  // Reads the audit log in the data directory. It returns an empty list when the log cannot be
  // decoded, so a size check fails instead of the test crashing.
  std::vector<AuditEvent> AuditEvents() {
    auto e = DecodeAuditChain(testing::Slurp(DataDir{dir_.path()}.AuditLog()));
    return e ? *e : std::vector<AuditEvent>{};
  }

  static std::string* url_;
  TempDir dir_;
  ManualClock clock_;
  uint16_t port_ = 0;
  std::unique_ptr<kestrelon::testing::Process> api_;
  std::unique_ptr<ManagerServer> server_;
};

std::string* ManagerWithApi::url_ = nullptr;

TEST_F(ManagerWithApi, AdminSessionAndTheReadinessProbe) {
  // Nobody signed in: the probe asks /readyz, which the API answers 200.
  HttpClient anon = ManagerClient("");
  // With nobody signed in, api_available is true only because the API answered the readiness
  // probe.
  EXPECT_EQ(anon.Get("/appliance/api/session").body,
            R"({"authenticated":false,"recovery_credential_set":false,"setup_complete":false,"api_available":true})");

  HttpClient admin = ManagerClient(ApiSession("Site.Admin"));
  auto r = admin.Get("/appliance/api/session");
  EXPECT_EQ(r.body, R"({"authenticated":true,"recovery_credential_set":false,"setup_complete":false,)"
                    R"("mode":"brindlemar","name":"site.admin","can_view":true,"can_manage":true,"api_available":true})");
  EXPECT_EQ(admin.Get("/appliance/api/network").status, 200);

  // Step-up goes to the API with the user's session.
  auto csrf = CSRF(admin);
  // The wrong password comes first and is refused with 401. The same change is then sent again
  // with the right password.
  Json change = {{"mode", "dhcp"}, {"password", "not my password"}};
  r = admin.PostJSON("/appliance/api/network", change, csrf);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"step_up":"failed","error":"password confirmation failed"})");
  change["password"] = kPassword;
  r = admin.PostJSON("/appliance/api/network", change, csrf);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto events = AuditEvents();
  // The three records: the denied step-up, the accepted step-up, and the CLI's network.apply
  // record carrying the same actor.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].actor, "user:site.admin");
  EXPECT_EQ(events[0].action, "appliance.step_up");
  EXPECT_EQ(events[0].result, "denied");
  EXPECT_EQ(events[1].result, "ok");
  EXPECT_EQ(events[2].actor, "user:site.admin");  // the CLI's record, from BRINDLEMAR_ACTOR
  EXPECT_EQ(events[2].action, "network.apply");
  // The raw audit file must contain neither the typed password nor the session token.
  const std::string chain = testing::Slurp(DataDir{dir_.path()}.AuditLog());
  EXPECT_EQ(chain.find(kPassword), std::string::npos);
  EXPECT_EQ(chain.find(admin.cookies["ks_session"]), std::string::npos);
}

TEST_F(ManagerWithApi, OnlyAdministratorsHoldTheAppliancePermissions) {
  // The manager role can sign in, but it gets neither appliance permission.
  HttpClient mgr = ManagerClient(ApiSession("site.manager"));
  auto r = mgr.Get("/appliance/api/session");
  EXPECT_EQ(r.body, R"({"authenticated":true,"recovery_credential_set":false,"setup_complete":false,)"
                    R"("mode":"brindlemar","name":"site.manager","can_view":false,"can_manage":false,"api_available":true})");
  r = mgr.Get("/appliance/api/network");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"permission denied"})");
  EXPECT_EQ(mgr.Post("/appliance/api/network/revert", "", CSRF(mgr)).ErrorText(), "permission denied");

  // A 64-character session the API does not know is answered with sign in required. The API is
  // still reachable, so the session endpoint reports it as available.
  HttpClient stale = ManagerClient(std::string(64, 'a'));
  r = stale.Get("/appliance/api/network");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"sign in required"})");
  EXPECT_EQ(stale.Get("/appliance/api/session").JSON()["api_available"], true);
}

TEST_F(ManagerWithApi, WhenTheApiIsDownRecoveryStillWorks) {
  // Two sessions for the same user. Only the first is seen by the manager before the API stops;
  // the second has never been checked.
  const std::string cached = ApiSession("site.admin");
  const std::string fresh = ApiSession("site.admin");
  HttpClient warm = ManagerClient(cached);
  ASSERT_EQ(warm.Get("/appliance/api/network").status, 200);  // now in the who-am-I cache
  StopApi();

  // A session the manager never checked cannot be checked with the API gone. The request gets 503,
  // and the session endpoint treats the caller as anonymous.
  HttpClient cold = ManagerClient(fresh);
  auto r = cold.Get("/appliance/api/network");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"api":"unavailable","error":"the Brindlemar API is unavailable"})");
  EXPECT_EQ(cold.Get("/appliance/api/session").body,
            R"({"authenticated":false,"recovery_credential_set":false,"setup_complete":false,"api_available":false})");
  EXPECT_EQ(ManagerClient("").Get("/appliance/api/session").JSON()["api_available"], false);

  // The cached answer lives 30 seconds.
  clock_.Advance(29s);
  EXPECT_EQ(warm.Get("/appliance/api/network").status, 200);
  clock_.Advance(1s);
  EXPECT_EQ(warm.Get("/appliance/api/network").status, 503);

  // A step-up of a cached API user cannot reach the API either.
  testing::SetRecoveryCredential(DataDir{dir_.path()}, std::string(kCredential));
  HttpClient rec = ManagerClient(fresh);  // the dead API session is ignored beside a recovery session
  auto csrf = CSRF(rec);
  // Recovery sign-in works without the API, and the session then reports mode recovery with both
  // permissions.
  r = rec.PostJSON("/appliance/api/session/recovery", Json{{"credential", kCredential}}, csrf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rec.Get("/appliance/api/network").status, 200);
  EXPECT_EQ(rec.Get("/appliance/api/session").body,
            R"({"authenticated":true,"recovery_credential_set":true,"setup_complete":false,"mode":"recovery",)"
            R"("name":"Recovery credential","can_view":true,"can_manage":true,"api_available":false})");
}

}  // namespace
}  // namespace kestrelon::appliance
