/*
 * Builds the program's whole API inside the test process and gives tests signed-in clients for it.
 * The constructor installs the global middleware, then runs the area set-up on a fresh App, and
 * starts a TestServer on it last. AddUser writes users straight into the database, reusing one
 * bcrypt hash of the shared test password. SignIn logs a user in over HTTP with that password, and
 * Admin and Manager add a user and then sign in. A broken set-up records a gtest failure and
 * aborts the program, since no test could run without the server.
 */
#include "support/api_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "apisetup/setup.h"
#include "auth/password.h"

namespace kestrelon::testing {

namespace {

// bcrypt is slow on purpose: hash the one test password once per program.
const std::string& TestPasswordHash() {
  // call_once computes the hash only once even if several threads ask for it first. A failed hash
  // aborts the program, because every sign-in depends on it.
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = auth::HashPassword(kApiTestPassword);
    if (!h) {
      std::fprintf(stderr, "hash the test password: %s\n", h.error().text().c_str());
      std::abort();
    }
    hash = *h;
  });
  return hash;
}

}  // namespace

config::Config ApiTestConfig() {
  config::Config cfg;
  // Port "0" has the system pick a free port, which port() later reports.
  cfg.Port = "0";
  cfg.Environment = "development";
  cfg.AllowedOrigins = {"http://localhost:3000", "http://127.0.0.1:3000"};
  cfg.SessionIdleMinutes = 30;
  cfg.PollIntervalSec = 60;
  return cfg;
}

ApiServer::ApiServer(std::shared_ptr<db::Pool> pool, config::Config cfg, Zone zone)
    : pool_(std::move(pool)), app_(std::make_unique<http::App>(apisetup::AppOptions())) {
  // Middleware goes on before Setup registers the areas. The callback passed here ignores its
  // text.
  auto mw = apisetup::UseGlobalMiddleware(*app_, cfg, [](std::string_view) {});
  if (!mw) {
    ADD_FAILURE() << mw.error().text();
    std::abort();
  }
  auto r = apisetup::Setup(*app_, pool_, zone, cfg);
  if (!r) {
    ADD_FAILURE() << "api set-up: " << r.error().text();
    std::abort();
  }
  router_ = std::move(*r);
  // The server starts only after every route is registered.
  server_ = std::make_unique<TestServer>(*app_);
}

// Stops the server before the router, app and pool it uses are released.
ApiServer::~ApiServer() { server_.reset(); }

std::string ApiServer::AddUser(const std::string& username, const std::string& role,
                               const std::vector<std::string>& departmentIDs) const {
  // $1 is used for both username and full_name. first_login false means the user skips the
  // first-login gate.
  auto r = pool_->Exec(
      "INSERT INTO users (username, password_hash, full_name, role, status, first_login) "
      "VALUES ($1, $2, $1, $3, 'active', false) RETURNING id",
      username, TestPasswordHash(), role);
  if (!r) {
    ADD_FAILURE() << "add user " << username << ": " << r.error().text();
    // On failure the test is marked failed without stopping, and the caller gets an empty id.
    return {};
  }
  // The id comes from the RETURNING clause, in row 0, column 0.
  std::string id = (*r)[0][0].c_str();
  for (const auto& dept : departmentIDs) {
    auto d = pool_->Exec("INSERT INTO user_departments (user_id, department_id) VALUES ($1, $2)", id, dept);
    if (!d) ADD_FAILURE() << "assign department: " << d.error().text();
  }
  return id;
}

HttpClient ApiServer::SignIn(const std::string& username) const {
  HttpClient c = Client();
  HttpResponse r = c.PostJSON("/api/v1/auth/login", {{"username", username}, {"password", kApiTestPassword}});
  // A refused sign-in is a non-fatal failure, and the client is still returned, so later
  // assertions can add detail.
  if (r.status != 200) ADD_FAILURE() << "sign in " << username << ": " << r.status << " " << r.body;
  return c;
}

HttpClient ApiServer::Admin() {
  // An existing "admin" row, for example one left by an earlier server on the same database, is
  // not inserted twice. If the lookup itself fails, nothing is added, yet the flag is still set.
  if (!adminAdded_) {
    auto r = pool_->Exec("SELECT 1 FROM users WHERE username = 'admin'");
    if (r && r->empty()) AddUser("admin", "admin");
    adminAdded_ = true;
  }
  return SignIn("admin");
}

HttpClient ApiServer::Manager(const std::vector<std::string>& departmentIDs) {
  // The static counter is shared by every ApiServer in the program, and the pid keeps names apart
  // across programs. For example, the third manager in process 4242 is "manager3-4242".
  static std::atomic<int> managers{0};
  const std::string name = "manager" + std::to_string(++managers) + "-" + std::to_string(::getpid());
  AddUser(name, "manager", departmentIDs);
  return SignIn(name);
}

}  // namespace kestrelon::testing
