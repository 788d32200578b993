// The built `api` program: start-up against a live database, graceful stop on
// SIGTERM, and the refusals that end it with status 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "db/db.h"
#include "http/testclient.h"
#include "support/pg.h"
#include "support/process.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::LogLines;
using testing::Messages;

// Every test starts or runs this built executable, found under the test binary directory.
std::string ApiPath() { return testing::BinaryDir() + "/cmd/api/api"; }

// A socket listening on every interface at a free port.
struct Holder {
  // A value of -1 means no socket is held, which lets Release and the destructor both run without
  // closing anything twice.
  int fd = -1;
  uint16_t port = 0;
  Holder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Because the address is zeroed, sin_port is 0, so bind asks the kernel for any free port;
    // getsockname then reads back the port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    // getsockname reads this length as the buffer size and writes the real size back into it.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port arrives in network byte order and is converted here, so the listening port stored
    // is the one the program will get in PORT.
    port = ntohs(addr.sin_port);
  }
  ~Holder() { Release(); }
  // Tests call this to free the port just before the program binds it. Resetting fd to -1 makes a
  // later call, or the destructor, do nothing.
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits until the program answers /healthz.
bool WaitUntilServing(uint16_t port) {
  // One client is reused for every poll. Connection failures just show up as a non-200 status on
  // that attempt.
  HttpClient c = HttpClient::TCP(port);
  // 200 tries, 50 ms apart, allow about 10 seconds. The loop gives false if the program never
  // answers 200, for example because it exited during start-up.
  for (int i = 0; i < 200; ++i) {
    if (c.Get("/healthz").status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class ApiProgram : public ::testing::Test {
 protected:
  // One fresh database is created for the whole suite, and every test in it shares that database.
  // The heap string is freed in TearDownTestSuite.
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("api_service")); }
  static void TearDownTestSuite() { delete url_; }

  std::map<std::string, std::string> Env(uint16_t port) {
    return {{"PORT", std::to_string(port)}, {"DATABASE_URL", *url_},      {"SITE_TIMEZONE", "America/Jamaica"},
            {"ENV", "development"},         {"CORS_ALLOWED_ORIGINS", ""}, {"JOURNAL_DIR", ""}};
  }

  static std::string* url_;
};

std::string* ApiProgram::url_ = nullptr;

TEST_F(ApiProgram, ServesAndStopsGracefullyOnSIGTERM) {
  // The port is found by binding it, then released so the program can bind it in its turn.
  Holder free;
  const uint16_t port = free.port;
  free.Release();
  testing::Process p = testing::Process::Start(ApiPath(), {}, Env(port));
  // If the program never becomes healthy, its stderr is attached to the failure so the start-up
  // error can be seen.
  ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();
  HttpClient client = HttpClient::TCP(port);
  testing::HttpResponse r = client.Get("/healthz");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.Header("Server"), "Kestrelon");
  EXPECT_EQ(client.Get("/readyz").status, 200);
  // This request carries no session cookie, so the protected route refuses it.
  EXPECT_EQ(client.Get("/api/v1/status").ErrorText(), "unauthorized");
  // CORS with the development origins and credentials.
  r = client.Get("/healthz", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");

  // SIGTERM is how the graceful stop is started. Wait returns nothing when the program is still
  // running after 15 s, and that case fails the assertion on the next line.
  p.Signal(SIGTERM);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status) << "api did not stop";
  EXPECT_EQ(*status, 0) << p.Stderr();

  // Each stderr line is parsed as JSON. Comparing against exactly four messages means that any
  // extra stderr message, such as a warning, fails the test.
  auto lines = LogLines(p.Stderr());
  EXPECT_EQ(Messages(lines), (std::vector<std::string>{"Starting Brindlemar Kestrelon API server",
                                                       "Successfully connected to PostgreSQL database pool",
                                                       "Shutting down API server...", "Server stopped gracefully"}));
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "info");
    EXPECT_TRUE(l["time"].is_number_integer()) << l.dump();
  }
  // The access log: one JSON line per request on standard output.
  bool sawHealth = false;
  // Stdout lines that do not parse as JSON are skipped; only the access record for the /healthz
  // call with status 200 is looked for.
  for (const auto& line : Split(p.Stdout(), '\n')) {
    auto j = ParseJson(line);
    if (j && j->value("path", "") == "/healthz" && (*j)["status"] == 200) sawHealth = true;
  }
  EXPECT_TRUE(sawHealth) << p.Stdout();
}

TEST_F(ApiProgram, SignedInRequestsPassTheWholeChain) {
  {
    // Both users are written straight into the database with one shared bcrypt hash at cost 10.
    // The pool is closed before the program starts.
    auto pool = testing::OpenPool(*url_);
    const std::string hash = *BcryptHash("a long enough secret", 10);
    auto ok = pool->Exec(
        "INSERT INTO users (username, password_hash, full_name, role, first_login) VALUES "
        "('chain.admin', $1, 'Chain Admin', 'admin', false), ('chain.new', $1, 'Chain New', 'manager', true)",
        hash);
    ASSERT_TRUE(ok) << ok.error().text();
    pool->Close();
  }
  Holder free;
  const uint16_t port = free.port;
  free.Release();
  testing::Process p = testing::Process::Start(ApiPath(), {}, Env(port));
  ASSERT_TRUE(WaitUntilServing(port)) << p.Stderr();

  HttpClient admin = HttpClient::TCP(port);
  auto r =
      admin.PostJSON("/api/v1/auth/login", Json{{"username", "Chain.Admin"}, {"password", "a long enough secret"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(admin.cookies.contains("ks_session"));
  EXPECT_EQ(admin.Get("/api/v1/status").JSON()["app"], "Brindlemar Kestrelon");
  // A route that does not exist gives 404 to a signed-in caller rather than an authorization
  // error.
  EXPECT_EQ(admin.Get("/api/v1/no-such-route").status, 404);
  EXPECT_EQ(admin.Get("/api/v1/auth/me").JSON()["user"]["username"], "chain.admin");

  // The user inserted with first_login true can sign in. Other routes then answer 403 with
  // password_change_required, while /auth/me stays reachable.
  HttpClient fresh = HttpClient::TCP(port);
  r = fresh.PostJSON("/api/v1/auth/login", Json{{"username", "chain.new"}, {"password", "a long enough secret"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = fresh.Get("/api/v1/status");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["code"], "password_change_required");
  EXPECT_EQ(fresh.Get("/api/v1/auth/me").status, 200);

  // The token is copied before logout so that a separate client can replay it afterwards.
  const std::string token = admin.cookies["ks_session"];
  EXPECT_EQ(admin.Post("/api/v1/auth/logout").status, 200);
  HttpClient stale = HttpClient::TCP(port);
  stale.cookies["ks_session"] = token;
  // A token replayed after logout is refused as an expired session.
  EXPECT_EQ(stale.Get("/api/v1/status").ErrorText(), "session expired");

  p.Signal(SIGTERM);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(ApiProgram, RefusalsEndWithStatus1) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string level, message;
    std::vector<std::string> keys;
  };
  // The port stays bound until the end of the test, so the taken-port case is refused when it
  // listens. Every other case must stop with its own message before it reaches listening.
  Holder taken;  // holds its port for the whole test
  // Takes the shared environment and replaces only the keys given in over.
  auto env = [&](std::map<std::string, std::string> over) {
    auto e = Env(taken.port);
    for (auto& [k, v] : over) e[k] = v;
    return e;
  };
  // Each case lists the level and message expected on the last stderr line, plus the keys that
  // line must contain.
  const std::vector<Case> cases = {
      {"unreachable database",
       env({{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/kestrelon?sslmode=disable"}}),
       "fatal",
       "Database connection failed",
       {"error"}},
      {"unknown zone",
       env({{"SITE_TIMEZONE", "Mars/Olympus_Mons"}}),
       "fatal",
       "Invalid SITE_TIMEZONE",
       {"error", "timezone"}},
      {"taken port", env({}), "error", "Server listen error", {"error"}},
      {"port that is not a number", env({{"PORT", "eighty"}}), "error", "Server listen error", {"error"}},
      {"wildcard origin with credentials",
       env({{"CORS_ALLOWED_ORIGINS", "*"}}),
       "fatal",
       "Invalid CORS_ALLOWED_ORIGINS",
       {"error"}},
  };
  for (const auto& tc : cases) {
    const auto start = std::chrono::steady_clock::now();
    // The run is capped at 20 s. The next check demands that each refusal comes within 12 s, so an
    // unreachable database must fail quickly instead of retrying until the cap.
    testing::RunResult r = testing::Run(ApiPath(), {}, tc.env, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s) << tc.name;
    EXPECT_EQ(r.status, 1) << tc.name << "\n" << r.err;
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << tc.name;
    // The start message always comes first, so each refusal is logged after start-up has begun.
    EXPECT_EQ(lines.front()["message"], "Starting Brindlemar Kestrelon API server") << tc.name;
    const Json& last = lines.back();
    EXPECT_EQ(last["level"], tc.level) << tc.name;
    EXPECT_EQ(last["message"], tc.message) << tc.name;
    for (const auto& k : tc.keys) EXPECT_TRUE(last.contains(k)) << tc.name << ": " << k;
    // Checks that apply to only one case are chosen by the case's name.
    if (tc.name == "unknown zone") {
      EXPECT_EQ(last["timezone"], "Mars/Olympus_Mons");
    }
    if (tc.name == "taken port") {
      EXPECT_NE(last["error"].get<std::string>().find("address already in use"), std::string::npos) << last.dump();
    }
  }
}

}  // namespace
}  // namespace kestrelon
