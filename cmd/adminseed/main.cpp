// adminseed: creates the first administrator of a freshly provisioned
// production appliance, unless an active administrator exists already.
//   adminseed bootstrap [username]   (the password is the first line of stdin)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "audit/audit.h"
#include "auth/password.h"
#include "common/text.h"
#include "config/config.h"
#include "db/connect.h"
#include "db/locks.h"
#include "log/log.h"

using namespace kestrelon;

namespace {

constexpr std::string_view kActiveAdminExists =
    "SELECT EXISTS (SELECT 1 FROM users WHERE role = 'admin' AND status = 'active')";
constexpr std::string_view kInsertAdmin = R"sql(
INSERT INTO users (username, password_hash, full_name, role, status, first_login)
VALUES ($1, $2, $1, 'admin', 'active', false)
RETURNING id::text)sql";

// One line of standard input up to the first newline (end of input ends it
// too); one trailing "\n" and then one trailing "\r" are removed.
Result<std::string> ReadPasswordLine() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Plain(std::strerror(errno)));
    }
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const config::Config cfg = config::Load();
  if (!cfg.IsProduction()) log::Fatal().Msg("adminseed is for production appliance provisioning only");
  if (argc < 2 || argc > 3 || std::string_view(argv[1]) != "bootstrap") {
    log::Fatal().Msg("usage: kestrelon-admin bootstrap [username]");
  }
  const std::string username = argc == 3 ? ToLower(TrimSpace(argv[2])) : std::string("admin");
  if (!auth::ValidUsername(username)) {
    log::Fatal().Msg("username must be 3 to 50 lowercase letters, digits, dots, dashes or underscores");
  }

  auto password = ReadPasswordLine();
  if (!password) log::Fatal().Err(password.error()).Msg("read administrator password from stdin");
  if (auto ok = auth::ValidatePassword(*password, username); !ok) {
    log::Fatal().Err(ok.error()).Msg("administrator password does not meet policy");
  }
  auto hash = auth::HashPassword(*password);
  if (!hash) log::Fatal().Err(hash.error()).Msg("hash administrator password");

  auto pool = db::Connect(std::chrono::seconds(30), cfg.DatabaseURL);
  if (!pool) log::Fatal().Err(pool.error()).Msg("connect to database");

  // Every exit before the commit leaves the database as it was: the
  // transaction rolls back (or dies with the connection on a fatal exit).
  auto tx = (*pool)->Begin();
  if (!tx) log::Fatal().Err(tx.error()).Msg("begin administrator bootstrap");
  if (auto ok = db::AdvisoryXactLock(*tx, db::locks::kAdministratorBootstrap); !ok) {
    log::Fatal().Err(ok.error()).Msg("lock administrator bootstrap");
  }
  auto exists = tx->ExecRow(kActiveAdminExists);
  if (!exists) log::Fatal().Err(exists.error()).Msg("check existing administrator");
  if ((*exists)[0].as<bool>()) {
    std::printf("an active administrator already exists; no changes made\n");
    tx->Rollback();
    (*pool)->Close();
    return 0;
  }

  auto created = tx->Exec(kInsertAdmin, username, *hash);
  if (!created) log::Fatal().Err(created.error()).Msg("create administrator");
  if (created->empty()) log::Fatal().Msg("administrator bootstrap did not create a user");
  const std::string id = (*created)[0][0].c_str();

  audit::Event ev;
  ev.ActorUsername = "system";
  ev.Action = "appliance.adminseed";
  ev.EntityType = "user";
  ev.EntityID = id;
  ev.Reason = "first production administrator created by local appliance command";
  if (auto ok = audit::LogTx(*tx, ev); !ok) log::Fatal().Err(ok.error()).Msg("audit administrator bootstrap");
  if (auto ok = tx->Commit(); !ok) log::Fatal().Err(ok.error()).Msg("commit administrator bootstrap");

  std::printf("created production administrator %s\n", Quote(username).c_str());
  std::fflush(stdout);
  (*pool)->Close();
  return 0;
}
