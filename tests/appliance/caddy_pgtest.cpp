// The whole road through the real reverse proxy: Caddy (with the shipped
// deploy/Caddyfile) terminates TLS on a loopback port with its local CA under
// the data directory, forwards "/appliance" to the `appliance` program's Unix
// socket and the API's routes to the `api` program; the manager checks API
// sessions over HTTPS through the same proxy, trusting only that CA and
// expecting the host name from runtime.env.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "appliance/fixture.h"
#include "appliance/https_client.h"
#include "common/crypto.h"
#include "support/process.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using kestrelon::testing::Process;
using testing::HttpsClient;
using testing::HttpsResponse;
using testing::TempDir;

// The admin's API password, also typed to confirm step-ups made through an API session.
constexpr std::string_view kPassword = "a long enough secret";
// The recovery credential set through the CLI before the manager starts, and typed for recovery
// sign-in and its step-ups.
constexpr std::string_view kCredential = "orange-kettle-harbour-42";
// The host name written to runtime.env and used in URLs; the client is told to expect it on the
// proxy's certificate.
constexpr std::string_view kName = "appliance.test";

// Polls every 100 ms until the deadline. The last check after the loop lets a condition that
// becomes true right at the deadline still count.
bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

class ThroughCaddy : public ::testing::Test {
 protected:
  // Seeds one admin user once for the suite; each test starts its own processes against this
  // database.
  static void SetUpTestSuite() {
    url_ = new std::string(kestrelon::testing::FreshDatabase("appliance_caddy"));
    auto pool = kestrelon::testing::OpenPool(*url_);
    auto ok = pool->Exec(
        "INSERT INTO users (username, password_hash, full_name, role, first_login) "
        "VALUES ('site.admin', $1, 'Site Admin', 'admin', false)",
        *BcryptHash(std::string(kPassword), 10));
    ASSERT_TRUE(ok) << ok.error().text();
    pool->Close();
  }
  static void TearDownTestSuite() { delete url_; }

  void SetUp() override {
    // The test is skipped, not failed, when the proxy binary is missing.
    if (!std::filesystem::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps.sh)";
    https_ = testing::FreePort();
    const uint16_t http = testing::FreePort(), api = testing::FreePort();
    // The expected host name is written before the manager starts. The second test rewrites this
    // file while the manager runs to change the name.
    testing::WriteFile(Dir().RuntimeEnv(), "BRINDLEMAR_HOSTNAME=" + std::string(kName) + "\n");

    api_.emplace(Process::Start(testing::ApiPath(), {},
                                {{"PORT", std::to_string(api)}, {"DATABASE_URL", *url_}, {"ENV", "production"},
                                 {"SESSION_SECRET", "caddy-test-session-secret"},
                                 {"CORS_ALLOWED_ORIGINS", "https://" + std::string(kName)}, {"JOURNAL_DIR", ""}}));
    // The stand-in CLI's recovery-credential command, with cheap parameters.
    auto set = kestrelon::testing::Run("/bin/sh",
                                       {"-c", "printf '%s\\n' \"$1\" | \"$2\" recovery-credential set --memory 64 --iterations 1 "
                                              "--parallelism 1",
                                        "sh", std::string(kCredential), testing::StandInCLI()},
                                       {{"BRINDLEMAR_DATA_DIR", dir_.path()}});
    ASSERT_EQ(set.status, 0) << set.out << set.err;

    // The manager must be listening on its socket before the proxy starts forwarding /appliance to
    // it.
    manager_.emplace(Process::Start(testing::AppliancePath(),
                                    {"-socket", socket(), "--data-dir=" + dir_.path(), "-cli", testing::StandInCLI(),
                                     "-api", "https://127.0.0.1:" + std::to_string(https_)},
                                    {{"BRINDLEMAR_DATA_DIR", dir_.path()}}));
    ASSERT_TRUE(manager_->WaitForStderr("\"msg\":\"listening\"", 10s)) << manager_->Stderr();

    // The proxy gets its own home and XDG directories under the data directory, so its state goes
    // there rather than into the user's home.
    const std::string home = dir_ / "caddy-home";
    std::filesystem::create_directories(home);
    caddy_.emplace(Process::Start(
        "/usr/bin/caddy", {"run", "--config", kestrelon::testing::SourceDir() + "/deploy/Caddyfile", "--adapter", "caddyfile"},
        {{"HOME", home},
         {"XDG_DATA_HOME", home + "/data"},
         {"XDG_CONFIG_HOME", home + "/config"},
         {"BRINDLEMAR_DATA_DIR", dir_.path()},
         {"BRINDLEMAR_HOSTNAME", std::string(kName)},
         {"BRINDLEMAR_SITE_ADDRESSES", "https://" + std::string(kName) + ", https://127.0.0.1"},
         {"BRINDLEMAR_HTTP_PORT", std::to_string(http)},
         {"BRINDLEMAR_HTTPS_PORT", std::to_string(https_)},
         {"APPLIANCE_SOCKET", socket()},
         {"KESTRELON_API_UPSTREAM", "127.0.0.1:" + std::to_string(api)}}));
    // The local CA root appearing on disk is the first sign of proxy readiness. /readyz answering
    // through the proxy then shows that TLS and forwarding to the API both work.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(Dir().LocalCARoot()); }, 20s)) << caddy_->Stderr();
    ASSERT_TRUE(WaitFor([&] { return Client().Get(Url("/readyz")).status == 200; }, 30s))
        << caddy_->Stderr() << api_->Stderr();
  }

  // Stops the proxy, then the manager, then the API, skipping any process that never started, such
  // as after a skip or an early failed assertion.
  void TearDown() override {
    for (auto* p : {&caddy_, &manager_, &api_}) {
      if (*p) {
        (*p)->Signal(SIGTERM);
        (*p)->Wait(15s);
      }
    }
  }

  DataDir Dir() const { return DataDir{dir_.path()}; }
  // The socket sits under run/ in the data directory. The last test checks that the manager
  // removes it on exit.
  std::string socket() const { return dir_ / "run/manager.sock"; }
  // The URL carries the host name the request is addressed to, by default the expected name,
  // always with the proxy's HTTPS port.
  std::string Url(std::string_view path, std::string_view host = kName) const {
    return "https://" + std::string(host) + ":" + std::to_string(https_) + std::string(path);
  }
  // Each new client has its own cookies and trusts only the proxy's local CA root.
  std::unique_ptr<HttpsClient> NewClient() {
    return std::make_unique<HttpsClient>(Dir().LocalCARoot(), https_, std::vector<std::string>{std::string(kName)});
  }
  // Created once and then shared, so its session and XSRF cookies carry across calls within a
  // test.
  HttpsClient& Client() {
    if (!client_) client_ = NewClient();
    return *client_;
  }
  // Fetches the session endpoint once to get the XSRF cookie if the client has none, then sends
  // that cookie's value back in the header.
  std::vector<std::string> CSRF(HttpsClient& c, std::string_view host = kName) {
    if (c.Cookie("APPLIANCE-XSRF").empty()) c.Get(Url("/appliance/api/session", host));
    return {"X-Appliance-XSRF: " + c.Cookie("APPLIANCE-XSRF")};
  }

  static std::string* url_;
  TempDir dir_;
  uint16_t https_ = 0;
  std::optional<Process> api_, manager_, caddy_;
  std::unique_ptr<HttpsClient> client_;
};

std::string* ThroughCaddy::url_ = nullptr;

TEST_F(ThroughCaddy, RecoveryNetworkAndCertificateDownload) {
  HttpsClient& c = Client();
  // The proxy says the request came over TLS: the CSRF cookie is Secure.
  HttpsResponse r = c.Get(Url("/appliance/api/session"));
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(r.body, R"({"authenticated":false,"recovery_credential_set":true,"setup_complete":false,"api_available":true})");
  bool secure = false;
  for (const auto& v : r.HeaderValues("Set-Cookie"))
    if (HasPrefix(v, "APPLIANCE-XSRF=")) secure = v.find("; Secure") != std::string::npos;
  EXPECT_TRUE(secure);
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");

  // Recovery sign-in through the proxy, which the network routes below need.
  r = c.Post(Url("/appliance/api/session/recovery"), Json{{"credential", kCredential}}, CSRF(c));
  ASSERT_EQ(r.status, 200) << r.body;
  r = c.Get(Url("/appliance/api/network"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json net = r.JSON();
  EXPECT_EQ(net["hostname"], kName);
  EXPECT_EQ(net["ca_available"], true);
  EXPECT_EQ(net["certificate"], (Json{{"source", "local-ca"}, {"ca_available", true}}));
  // The certificates the proxy obtained for both site addresses.
  std::set<std::string> names;
  for (const auto& cert : net["certificates"]) {
    for (const auto& n : cert["names"]) names.insert(n.get<std::string>());
    // Each certificate was issued by the proxy's local intermediate, and each must carry a
    // not_after date that parses as RFC 3339.
    EXPECT_EQ(cert["issuer"], "Caddy Local Authority - ECC Intermediate");
    EXPECT_TRUE(ParseRFC3339(cert["not_after"].get<std::string>()));
  }
  EXPECT_EQ(names, (std::set<std::string>{std::string(kName), "127.0.0.1"}));
  // A customer certificate in use (here one of the proxy's own).
  std::filesystem::create_directories(std::filesystem::path(Dir().CustomCert()).parent_path());
  std::filesystem::copy_file(Dir().CertificatesDir() + "/local/127.0.0.1/127.0.0.1.crt", Dir().CustomCert());
  Json custom = c.Get(Url("/appliance/api/network")).JSON()["certificate"];
  EXPECT_EQ(custom["source"], "customer");
  EXPECT_EQ(custom["issuer"], "Caddy Local Authority - ECC Intermediate");
  EXPECT_EQ(custom["names"], Json::array({"127.0.0.1"}));
  EXPECT_TRUE(custom.contains("subject"));
  EXPECT_TRUE(ParseRFC3339(custom["not_after"].get<std::string>()));

  // The CA download, without signing in.
  auto anon = NewClient();
  r = anon->Get(Url("/appliance/api/network/ca.crt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, testing::Slurp(Dir().LocalCARoot()));
  EXPECT_EQ(r.Header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"brindlemar-ca.crt\"");

  // An address change; confirming through the proxy passes the Host it was
  // reached by: an address is handed to the CLI, a name is not.
  r = c.Post(Url("/appliance/api/network"),
             Json{{"mode", "static"}, {"address", "192.168.60.50/24"}, {"gateway", "192.168.60.1"},
                  {"password", kCredential}},
             CSRF(c));
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty name list and its own cookies: this client reaches the proxy by address and needs its
  // own recovery session.
  HttpsClient byAddress(Dir().LocalCARoot(), https_, {});
  r = byAddress.Post(Url("/appliance/api/session/recovery", "127.0.0.1"), Json{{"credential", kCredential}},
                     CSRF(byAddress, "127.0.0.1"));
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  r = byAddress.Do("POST", Url("/appliance/api/network/confirm", "127.0.0.1"), "", CSRF(byAddress, "127.0.0.1"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.ErrorText(), "confirm from the new address 192.168.60.50; this request reached 127.0.0.1");
  // Reached by name, the request passes no address on, so the confirmation is accepted.
  r = c.Do("POST", Url("/appliance/api/network/confirm"), "", CSRF(c));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"confirmed":true,"reverted":false})");
}

TEST_F(ThroughCaddy, ApiSessionsAreCheckedOverVerifiedTLS) {
  HttpsClient& c = Client();
  // Sign in to the API through the proxy; the session cookie is Secure in production.
  HttpsResponse r = c.Post(Url("/api/v1/auth/login"), Json{{"username", "site.admin"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_FALSE(c.Cookie("ks_session").empty());
  r = c.Get(Url("/appliance/api/session"));
  EXPECT_EQ(r.body, R"({"authenticated":true,"recovery_credential_set":true,"setup_complete":false,)"
                    R"("mode":"brindlemar","name":"site.admin","can_view":true,"can_manage":true,"api_available":true})");
  // Step-up passes the API's origin guard with the Origin of the expected name.
  r = c.Post(Url("/appliance/api/network"), Json{{"mode", "dhcp"}, {"password", kPassword}}, CSRF(c));
  EXPECT_EQ(r.status, 200) << r.body;
  // A second change while the DHCP change is still pending is refused with a conflict.
  r = c.Post(Url("/appliance/api/network"), Json{{"hostname", "front"}, {"password", kPassword}}, CSRF(c));
  EXPECT_EQ(r.status, 409);  // the DHCP change is still pending

  // Another expected name: the proxy's certificate does not match it, so a
  // session the manager has not seen yet cannot be checked.
  testing::WriteFile(Dir().RuntimeEnv(), "BRINDLEMAR_HOSTNAME=other.test\n");
  // A fresh client whose session the manager has never checked, so no cached answer can hide the
  // failure.
  auto fresh = NewClient();
  r = fresh->Post(Url("/api/v1/auth/login"), Json{{"username", "site.admin"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200);
  r = fresh->Get(Url("/appliance/api/network"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"api":"unavailable","error":"the Brindlemar API is unavailable"})");
  // Nor is the API trusted without the proxy's CA root.
  testing::WriteFile(Dir().RuntimeEnv(), "BRINDLEMAR_HOSTNAME=" + std::string(kName) + "\n");
  const std::string root = Dir().LocalCARoot();
  // With the CA root moved away, the API cannot be verified and the request gets 503. Once the
  // root is put back, the same session is checked again without a restart.
  std::filesystem::rename(root, root + ".away");
  EXPECT_EQ(fresh->Get(Url("/appliance/api/network")).status, 503);
  std::filesystem::rename(root + ".away", root);
  EXPECT_EQ(fresh->Get(Url("/appliance/api/network")).status, 200);
}

TEST_F(ThroughCaddy, StopsOnSIGTERMAndRemovesItsSocket) {
  // The manager alone is stopped; the proxy and the API keep running.
  manager_->Signal(SIGTERM);
  auto status = manager_->Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << manager_->Stderr();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  // Its lines: {"time", "level", "msg", ...}.
  auto first = ParseJson(Split(manager_->Stderr(), '\n')[0]);
  ASSERT_TRUE(first);
  // The first key of the manager's first log line must be time, with level INFO and the socket
  // path as addr.
  EXPECT_EQ(first->begin().key(), "time");
  EXPECT_EQ((*first)["level"], "INFO");
  EXPECT_EQ((*first)["msg"], "listening");
  EXPECT_EQ((*first)["addr"], socket());
  // With nothing listening on the manager's socket, the proxy answers the appliance route with
  // 502.
  EXPECT_EQ(Client().Get(Url("/appliance/api/session")).status, 502);
}

}  // namespace
}  // namespace kestrelon::appliance
