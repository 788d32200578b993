// The appliance manager: its configuration from command-line flags, and the
// HTTP application with every route, guard and handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "appliance/auditchain/auditchain.h"
#include "appliance/credential/credential.h"
#include "appliance/datadir/datadir.h"
#include "appliance/manager/apiclient.h"
#include "appliance/manager/auth.h"
#include "appliance/manager/errors.h"
#include "appliance/recovery/recovery.h"
#include "cli/flags.h"
#include "common/time.h"
#include "http/app.h"

namespace kestrelon::appliance::manager {

struct Config {
  std::string socket;
  std::string listen;
  std::string cli;
  std::string dataDir;
  std::string root;  // kept; nothing depends on it
  std::string api;
  bool jobsDirect = false;  // kept; nothing depends on it
  std::string uiDir;
};

// Registers the manager's flags with their defaults and help texts.
void RegisterFlags(cli::FlagSet& flags, Config& cfg);

struct Options {
  Config config;
  TimeSource now = SystemNow;
  AuditChain::OffsetSource offset = LocalOffset;
  std::chrono::milliseconds cliDeadline{std::chrono::seconds(300)};
  std::chrono::milliseconds apiTimeout{std::chrono::seconds(10)};
};

class Manager {
 public:
  // Builds the API client, the signer, the limiter and the routes.
  static Result<std::unique_ptr<Manager>> Create(Options opts);
  ~Manager();

  const http::App& app() const { return app_; }
  const Config& config() const { return opts_.config; }
  WhoAmICache& whoAmICache() { return auth_.cache(); }

 private:
  using GuardedHandler = Answer<Json> (Manager::*)(http::Context&, const Principal&);

  Manager(Options opts, ApiClient api);
  void Routes();
  http::Handler Guard(std::string_view permission, GuardedHandler h);
  void Audit(std::string_view actor, std::string_view action, std::string_view result,
             const AuditDetails& details = {});
  Answer<std::string> RunCLI(std::vector<std::string> args, const std::string& actor);

  void handleSession(http::Context& c);
  void handleRecoveryLogin(http::Context& c);
  void handleLogout(http::Context& c);
  void handleCACertificate(http::Context& c);
  void handleUI(http::Context& c);
  Answer<Json> handleNetwork(http::Context& c, const Principal& p);
  Answer<Json> handleNetworkChange(http::Context& c, const Principal& p);
  Answer<Json> handleNetworkConfirm(http::Context& c, const Principal& p);
  Answer<Json> handleNetworkRevert(http::Context& c, const Principal& p);

  Options opts_;
  DataDir dir_;
  ApiClient api_;
  recovery::Signer signer_;
  credential::Verifier verifier_;
  Authenticator auth_;
  AuditChain audit_;
  http::App app_;
};

}  // namespace kestrelon::appliance::manager
