// The whole API as the api program serves it, for the tests of every area:
// the program's global middleware and set-up (every area plugged in) on an
// ephemeral loopback port, against a test database, with helpers to add users
// and sign them in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/router.h"
#include "common/time.h"
#include "config/config.h"
#include "db/db.h"
#include "http/app.h"
#include "http/testclient.h"
#include "http/testserver.h"

namespace kestrelon::testing {

// The password of every user that ApiServer adds.
inline constexpr char kApiTestPassword[] = "Api-Test-Pass-1";

// A configuration for tests: development, default origins and idle time.
config::Config ApiTestConfig();

class ApiServer {
 public:
  // Serves the API on pool's database; the zone is the site zone.
  explicit ApiServer(std::shared_ptr<db::Pool> pool, config::Config cfg = ApiTestConfig(), Zone zone = Zone::UTC());
  ~ApiServer();

  // A client without a session.
  HttpClient Client() const { return server_->Client(); }
  uint16_t port() const { return server_->port(); }
  const api::Router& router() const { return *router_; }
  db::Pool& pool() const { return *pool_; }

  // Adds an active user (password kApiTestPassword, no first-login gate) with
  // the departments assigned to it; returns its id.
  std::string AddUser(const std::string& username, const std::string& role,
                      const std::vector<std::string>& departmentIDs = {}) const;
  // A client signed in as that user (fails the test when sign-in fails).
  HttpClient SignIn(const std::string& username) const;
  // An administrator "admin" (added on first use) signed in.
  HttpClient Admin();
  // A manager of the given departments, added under a fresh name and signed in.
  HttpClient Manager(const std::vector<std::string>& departmentIDs);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<http::App> app_;
  std::shared_ptr<api::Router> router_;
  std::unique_ptr<TestServer> server_;
  bool adminAdded_ = false;
};

}  // namespace kestrelon::testing
