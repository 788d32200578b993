// brindlemar (stand-in): a development stand-in for the appliance CLI, the
// outside program that changes the host's network settings. It keeps a
// simulated network state under the data directory instead of touching the
// host, so every step of the appliance manager can run on a workstation and in
// tests:
//
//   brindlemar network show --json
//   brindlemar network apply --dhcp --confirm-seconds N
//   brindlemar network apply --static ADDR/PREFIX --gateway GW [--dns "S1 S2"] --confirm-seconds N
//   brindlemar network names --hostname H --domain D
//   brindlemar network confirm [--address IP]
//   brindlemar network revert
//   brindlemar recovery-credential set [--memory KIB] [--iterations N] [--parallelism P]   (credential on stdin)
//   brindlemar audit verify
//
// An address change is provisional: it writes D/config/network-pending and is
// undone by the next invocation after its confirmation window unless it was
// confirmed. Failures print "brindlemar: MESSAGE" as the last line and exit 1;
// usage errors exit 2. Every invocation is appended to D/state/standin-cli.log
// as {"args": [...], "actor": ...}. The data directory is BRINDLEMAR_DATA_DIR
// (default /var/lib/brindlemar); the actor is BRINDLEMAR_ACTOR.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "appliance/auditchain/auditchain.h"
#include "appliance/credential/credential.h"
#include "appliance/datadir/datadir.h"
#include "common/json.h"
#include "common/text.h"

using namespace kestrelon;
using namespace kestrelon::appliance;

namespace {


// Prints the message with the program's prefix on stderr and exits at once with code, 1 for
// failures and 2 for usage errors. Being noreturn lets callers end any branch with it.
[[noreturn]] void Die(int code, const std::string& message) {
  std::fprintf(stderr, "brindlemar: %s\n", message.c_str());
  std::exit(code);
}

// A variable that is unset and one set to an empty string both give def.
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

DataDir Dir() { return DataDir{Env("BRINDLEMAR_DATA_DIR", "/var/lib/brindlemar")}; }
std::string Actor() { return Env("BRINDLEMAR_ACTOR", "local-operator"); }
std::string StatePath(const DataDir& d) { return d.root + "/state/standin-network.json"; }
// Whole seconds since the Unix epoch, the unit of every deadline stored in the pending file.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Turns a failed step into an exit-1 death naming the step and the error.
void Check(const Status& s, const std::string& step) {
  if (!s) Die(1, step + ": " + s.error().text());
}

// Any failure to read the file, a missing file included, answers def. A file that reads but is not
// a JSON object ends the program with exit 1.
Json ReadJsonFile(const std::string& path, Json def) {
  auto text = ReadWholeFile(path);
  if (!text) return def;
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) Die(1, path + " is not a JSON object");
  return *j;
}

// Creates the parent directory with mode 0750 and writes the document atomically with two-space
// indentation, a final newline and mode 0640. Either failure exits 1.
void WriteJsonFile(const std::string& path, const Json& j) {
  const size_t slash = path.find_last_of('/');
  Check(MakeDirs(path.substr(0, slash), 0750), "create " + path.substr(0, slash));
  Check(WriteFileAtomic(path, j.dump(2) + "\n", 0640), "write " + path);
}

// The network state assumed before any state file exists. Its address comes from the same
// environment variable that NetworkApply reads for DHCP.
Json DefaultState() {
  return Json{{"interface", "eth0"},
              {"mode", "dhcp"},
              {"address", Env("BRINDLEMAR_STANDIN_DHCP_ADDRESS", "192.168.60.10/24")},
              {"gateway", "192.168.60.1"},
              {"dns", Json::array({"192.168.60.1"})}};
}

// Drops the /PREFIX part of ADDR/PREFIX. With no slash, find gives npos and the whole string is
// kept.
std::string HostPart(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

// A failed audit append only prints a warning, so the command's own output and exit code are
// unchanged.
void Audit(const DataDir& d, const std::string& action, const std::string& result, AuditDetails details) {
  AuditChain chain(d.AuditLog());
  if (auto ok = chain.Append(Actor(), action, result, details); !ok) {
    std::fprintf(stderr, "warning: audit write failed: %s\n", ok.error().text().c_str());
  }
}

// Runs before any argument is checked, so usage errors are logged too. The actor is the raw
// variable, empty when unset, unlike Actor(). When the directory or the log cannot be opened, the
// line is dropped silently.
void LogInvocation(const DataDir& d, const std::vector<std::string>& args) {
  if (!MakeDirs(d.root + "/state", 0750)) return;
  Json line = Json::object();
  line["args"] = args;
  line["actor"] = Env("BRINDLEMAR_ACTOR", "");
  if (FILE* f = std::fopen((d.root + "/state/standin-cli.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.dump().c_str());
    std::fclose(f);
  }
}

// Undoes an address change whose confirmation window has passed.
void ExpirePending(const DataDir& d) {
  // Reverts when the stored deadline is at or before now. A pending file with no deadline reads as
  // 0 and so is reverted at once.
  if (!PathExists(d.NetworkPending())) return;
  Json pending = ReadJsonFile(d.NetworkPending(), Json::object());
  if (pending.value("deadline", int64_t{0}) > Now()) return;
  // The state is restored before the pending file is removed, so an interruption in between leaves
  // the pending file, and the next invocation restores again.
  WriteJsonFile(StatePath(d), pending["previous"]);
  ::unlink(d.NetworkPending().c_str());
  Audit(d, "network.auto_revert", "ok", {{"restored", pending["previous"].value("address", "")}});
}

// The options of a subcommand: "--name value" pairs and bare flags.
struct Options {
  // One entry per option in command-line order; bare flags carry no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
  // The first matching entry wins. A bare flag answers an empty string, so has_value() tells
  // whether it was given.
  std::optional<std::string> Get(const std::string& name) const {
    for (const auto& [k, v] : items)
      if (k == name) return v ? v : std::optional<std::string>("");
    return std::nullopt;
  }
};

// Accepts only the listed names, each written with a leading --; anything else exits 2. A value
// option takes the next argument whatever it is, so "--gateway --dns" makes "--dns" the gateway.
Options ParseOptions(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& withValue,
                     const std::vector<std::string>& bare) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto in = [&](const std::vector<std::string>& list) {
      for (const auto& n : list)
        if (a == "--" + n) return true;
      return false;
    };
    if (in(bare)) {
      o.items.emplace_back(a.substr(2), std::nullopt);
    } else if (in(withValue)) {
      if (i + 1 >= args.size()) Die(2, "usage: " + a + " needs a value");
      o.items.emplace_back(a.substr(2), args[++i]);
    } else {
      Die(2, "usage: unknown argument " + Quote(a));
    }
  }
  return o;
}

// Requires four dot-separated parts, each parsing to 0..255 in at most three characters. For
// example, a part 0255 is refused for its length although it parses to 255.
bool LooksIPv4(const std::string& s) {
  auto parts = Split(s, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    auto v = ParseInt(p);
    if (!v || *v < 0 || *v > 255 || p.size() > 3) return false;
  }
  return true;
}

// Prints the state as one JSON line whether or not --json was given, using DefaultState when no
// state file exists.
int NetworkShow(const DataDir& d) {
  Json state = ReadJsonFile(StatePath(d), DefaultState());
  Json out = Json::object();
  out["interface"] = state["interface"];
  out["current_address"] = state["address"];
  out["mode"] = state["mode"];
  // address is filled only in static mode, while current_address shows the address in either mode.
  out["address"] = state["mode"] == "static" ? state["address"] : Json("");
  out["gateway"] = state["gateway"];
  out["dns"] = state["dns"];
  out["container"] = Env("BRINDLEMAR_STANDIN_CONTAINER", "") == "1";
  if (PathExists(d.NetworkPending())) {
    Json pending = ReadJsonFile(d.NetworkPending(), Json::object());
    // seconds_left is clamped at 0, for a deadline that passes between main's expiry check and
    // this read.
    out["pending"] = Json{{"new_address", pending.value("new_address", "")},
                          {"seconds_left", std::max<int64_t>(0, pending.value("deadline", int64_t{0}) - Now())}};
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Stores the current state as previous and the new one as next in the pending file, then makes
// next the current state. The change stays provisional until confirm or revert, or until
// ExpirePending undoes it after the window.
int NetworkApply(const DataDir& d, const Options& o) {
  // When the container variable is 1, the network cannot be changed through this command.
  if (Env("BRINDLEMAR_STANDIN_CONTAINER", "") == "1") Die(1, "this host's networking is managed outside the appliance");
  auto seconds = o.Get("confirm-seconds");
  auto n = seconds ? ParseInt(*seconds) : std::nullopt;
  // A missing, non-numeric or out-of-range window, such as 20 or 900 seconds, is a usage error.
  if (!n || *n < 30 || *n > 600) Die(2, "usage: --confirm-seconds must be between 30 and 600");
  const bool dhcp = o.Get("dhcp").has_value();
  const auto stat = o.Get("static");
  // This is true both when --dhcp and --static are given together and when neither is given.
  if (dhcp == stat.has_value()) Die(2, "usage: give exactly one of --dhcp and --static");
  // Only one change may wait at a time.
  if (PathExists(d.NetworkPending())) Die(1, "an address change is already waiting for confirmation");
  Json previous = ReadJsonFile(StatePath(d), DefaultState());
  // next starts as a copy, so DHCP keeps the interface and the previous gateway and DNS entries.
  Json next = previous;
  if (dhcp) {
    if (o.Get("gateway") || o.Get("dns")) Die(2, "usage: --dhcp takes no static settings");
    next["mode"] = "dhcp";
    next["address"] = Env("BRINDLEMAR_STANDIN_DHCP_ADDRESS", "192.168.60.10/24");
  } else {
    auto gw = o.Get("gateway");
    // The gateway and the address part must both look like IPv4, and a /PREFIX must be present.
    if (!gw || !LooksIPv4(*gw) || !LooksIPv4(HostPart(*stat)) || stat->find('/') == std::string::npos) {
      Die(2, "usage: --static ADDR/PREFIX --gateway GW");
    }
    Json dns = Json::array();
    if (auto list = o.Get("dns")) {
      for (const auto& s : Split(*list, ' ')) {
        if (!LooksIPv4(s)) Die(2, "usage: --dns takes IPv4 addresses separated by single spaces");
        dns.push_back(s);
      }
    }
    next["mode"] = "static";
    next["address"] = *stat;
    next["gateway"] = *gw;
    // Without --dns the list becomes empty instead of keeping the previous servers.
    next["dns"] = dns;
  }
  // The host part without the prefix, the form that confirm compares against and that the message
  // prints.
  const std::string newAddress = HostPart(next["address"].get<std::string>());
  WriteJsonFile(d.NetworkPending(), Json{{"new_address", newAddress},
                                         {"deadline", Now() + *n},
                                         {"previous", previous},
                                         {"next", next}});
  WriteJsonFile(StatePath(d), next);
  Audit(d, "network.apply", "ok",
        {{"mode", next["mode"].get<std::string>()}, {"address", next["address"].get<std::string>()}});
  std::printf("applying %s address %s; confirm within %lld seconds at https://%s/appliance or the previous address "
              "returns\n",
              next["mode"].get<std::string>().c_str(), next["address"].get<std::string>().c_str(),
              static_cast<long long>(*n), newAddress.c_str());
  return 0;
}

// Ends the provisional window by deleting the pending file, leaving the state written by apply in
// place.
int NetworkConfirm(const DataDir& d, const Options& o) {
  if (!PathExists(d.NetworkPending())) Die(1, "no address change is waiting for confirmation");
  Json pending = ReadJsonFile(d.NetworkPending(), Json::object());
  const std::string want = pending.value("new_address", "");
  // The origin check applies only to a static change and only when a non-empty --address is given;
  // a DHCP change may be confirmed from anywhere.
  if (auto from = o.Get("address"); from && !from->empty() && pending["next"].value("mode", "") == "static" &&
                                    *from != want) {
    // A refused confirm is audited and leaves the pending file, so the change still expires on
    // time.
    Audit(d, "network.confirm", "denied", {{"address", *from}});
    Die(1, "confirm from the new address " + want + "; this request reached " + *from);
  }
  ::unlink(d.NetworkPending().c_str());
  Audit(d, "network.confirm", "ok", {{"address", want}});
  std::printf("confirmed address %s\n", want.c_str());
  return 0;
}

// Restores previous at once instead of waiting for the window to run out.
int NetworkRevert(const DataDir& d) {
  if (!PathExists(d.NetworkPending())) Die(1, "no address change is waiting for confirmation");
  Json pending = ReadJsonFile(d.NetworkPending(), Json::object());
  WriteJsonFile(StatePath(d), pending["previous"]);
  ::unlink(d.NetworkPending().c_str());
  const std::string restored = pending["previous"].value("address", "");
  Audit(d, "network.revert", "ok", {{"restored", restored}});
  std::printf("restored previous address %s\n", restored.c_str());
  return 0;
}

// Replaces or adds KEY=value in an env file, keeping its other lines.
void SetEnvValue(const std::string& path, const std::string& key, const std::string& value) {
  // Rebuilds the file line by line. Empty lines are dropped, the first KEY= line is replaced,
  // later ones are removed, and the key is appended if absent. For example, the lines A=1, K=old,
  // K=x with K set to new give A=1 and K=new.
  std::string out;
  bool done = false;
  if (auto text = ReadWholeFile(path)) {
    for (const auto& line : Split(*text, '\n')) {
      if (line.empty()) continue;
      if (HasPrefix(line, key + "=")) {
        if (!done) out += key + "=" + value + "\n";
        done = true;
      } else {
        out += line + "\n";
      }
    }
  }
  if (!done) out += key + "=" + value + "\n";
  const size_t slash = path.find_last_of('/');
  Check(MakeDirs(path.substr(0, slash), 0750), "create " + path.substr(0, slash));
  Check(WriteFileAtomic(path, out, 0640), "write " + path);
}

// The host name must be non-empty; the domain may be empty but must be given.
int NetworkNames(const DataDir& d, const Options& o) {
  auto host = o.Get("hostname");
  auto domain = o.Get("domain");
  if (!host || host->empty() || !domain) Die(2, "usage: network names --hostname H --domain D");
  if (PathExists(d.NetworkPending())) Die(1, "confirm or restore the pending address change first");
  // Host box with domain lan gives box.lan, and an empty domain gives just box.
  const std::string fqdn = domain->empty() ? *host : *host + "." + *domain;
  // The full name goes to the runtime env file and the bare domain to the appliance env file.
  SetEnvValue(d.RuntimeEnv(), "BRINDLEMAR_HOSTNAME", fqdn);
  SetEnvValue(d.ApplianceEnv(), "BRINDLEMAR_DOMAIN", *domain);
  Audit(d, "network.names", "ok", {{"hostname", *host}, {"domain", *domain}});
  std::printf("saved host name %s\n", fqdn.c_str());
  return 0;
}

// Options left out keep the credential::Params defaults, and each one given must lie between 1 and
// 4*1024*1024.
int RecoveryCredentialSet(const DataDir& d, const Options& o) {
  credential::Params params;
  auto num = [&](const char* name, uint32_t& target) {
    if (auto v = o.Get(name)) {
      auto n = ParseInt(*v);
      if (!n || *n < 1 || *n > 4 * 1024 * 1024) Die(2, std::string("usage: --") + name + " takes a positive number");
      target = static_cast<uint32_t>(*n);
    }
  };
  num("memory", params.memoryKiB);
  num("iterations", params.iterations);
  num("parallelism", params.parallelism);
  std::string credential;
  // Reads only the first line of stdin, dropping a trailing carriage return left by CRLF input.
  std::getline(std::cin, credential);
  if (!credential.empty() && credential.back() == '\r') credential.pop_back();
  // Length is counted in code points, so a multi-byte character counts once.
  if (CountCodePoints(credential) < 12) Die(1, "the recovery credential must be at least 12 characters");
  auto hash = credential::HashCredential(credential, params);
  if (!hash) Die(1, hash.error().text());
  // The secrets directory gets mode 0700 and the hash file mode 0600. Only the hash is written,
  // and the audit event carries no details.
  Check(MakeDirs(d.SecretsDir(), 0700), "create " + d.SecretsDir());
  Check(WriteFileAtomic(d.RecoveryCredential(), *hash + "\n", 0600), "write recovery credential");
  Audit(d, "recovery_credential.set", "ok", {});
  std::printf("recovery credential saved\n");
  return 0;
}

// Reads the whole audit log and exits 1 on a read error or a broken chain.
int AuditVerify(const DataDir& d) {
  auto text = ReadWholeFile(d.AuditLog());
  if (!text) Die(1, text.error().text());
  if (auto ok = VerifyAuditChain(*text); !ok) Die(1, "audit chain broken: " + ok.error().text());
  std::printf("audit chain intact\n");
  return 0;
}

}  // namespace

// Dispatches on the first one or two arguments. Anything unmatched, an unknown network verb
// included, ends in the usage message with exit 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const DataDir d = Dir();
  LogInvocation(d, args);
  if (args.size() >= 2 && args[0] == "network") {
    // Runs before every network verb, show included, so a window that has passed is reverted
    // before the verb sees the state.
    ExpirePending(d);
    const std::string& verb = args[1];
    if (verb == "show") {
      // Called only to reject unknown arguments; the parsed options are not used.
      ParseOptions(args, 2, {}, {"json"});
      return NetworkShow(d);
    }
    if (verb == "apply") return NetworkApply(d, ParseOptions(args, 2, {"static", "gateway", "dns", "confirm-seconds"}, {"dhcp"}));
    if (verb == "confirm") return NetworkConfirm(d, ParseOptions(args, 2, {"address"}, {}));
    if (verb == "revert") {
      ParseOptions(args, 2, {}, {});
      return NetworkRevert(d);
    }
    if (verb == "names") return NetworkNames(d, ParseOptions(args, 2, {"hostname", "domain"}, {}));
  }
  if (args.size() >= 2 && args[0] == "recovery-credential" && args[1] == "set") {
    return RecoveryCredentialSet(d, ParseOptions(args, 2, {"memory", "iterations", "parallelism"}, {}));
  }
  // Takes exactly two arguments, so nothing may follow verify.
  if (args.size() == 2 && args[0] == "audit" && args[1] == "verify") return AuditVerify(d);
  Die(2, "usage: brindlemar network show|apply|names|confirm|revert ..., recovery-credential set, audit verify");
}
