// The appliance data directory: where each of the manager's files lives, the
// env-file reader, and the small file operations the appliance packages share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrelon::appliance {

// Paths under the data directory D.
struct DataDir {
  std::string root;

  std::string ApplianceEnv() const { return root + "/config/appliance.env"; }
  std::string RuntimeEnv() const { return root + "/config/runtime.env"; }
  std::string CustomCert() const { return root + "/config/tls/custom.crt"; }
  std::string NetworkPending() const { return root + "/config/network-pending"; }
  std::string SecretsDir() const { return root + "/secrets"; }
  std::string RecoveryCredential() const { return root + "/secrets/appliance_recovery_credential"; }
  std::string SessionKey() const { return root + "/secrets/appliance_session_key"; }
  std::string SetupComplete() const { return root + "/state/setup-complete"; }
  std::string LogsDir() const { return root + "/logs"; }
  std::string AuditLog() const { return root + "/logs/audit.jsonl"; }
  std::string CaddyData() const { return root + "/data/caddy"; }
  std::string LocalCARoot() const { return root + "/data/caddy/pki/authorities/local/root.crt"; }
  std::string CertificatesDir() const { return root + "/data/caddy/certificates"; }
};

using EnvMap = std::map<std::string, std::string>;

// Env-file text: blank lines and lines starting with "#" (after trimming) are
// skipped; other lines must match ^([A-Z][A-Z0-9_]*)=(.*)$ untrimmed, or are
// ignored. A value of two or more characters in single quotes loses them.
EnvMap ParseEnv(std::string_view text);
// A missing or unreadable file reads as empty.
EnvMap ReadEnvFile(const std::string& path);
// Value of key, "" when absent.
std::string EnvValue(const EnvMap& env, const std::string& key);

// A file that does not exist.
const Error& ErrNotExist();

// False only when the path (or a directory on the way) does not exist.
bool PathExists(const std::string& path);
// The whole file; ErrNotExist (wrapped with the path) when it is missing.
Result<std::string> ReadWholeFile(const std::string& path);
// Creates the directory and its missing parents with the given mode.
Status MakeDirs(const std::string& path, unsigned mode);
// Writes through a temporary file in the same directory, synced, then renamed
// over path, so the file always has the given mode and never shows half.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace kestrelon::appliance
