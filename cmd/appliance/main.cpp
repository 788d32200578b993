// appliance: the appliance manager behind the reverse proxy.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "appliance/datadir/datadir.h"
#include "appliance/manager/manager.h"
#include "cli/flags.h"
#include "common/text.h"
#include "http/server.h"
#include "log/log.h"

using namespace kestrelon;
using namespace kestrelon::appliance;

namespace {

// Used below as the server's idle time-out.
constexpr auto kShutdownDeadline = std::chrono::seconds(10);
constexpr auto kHeaderReadTimeout = std::chrono::seconds(10);
// The socket directory is owner and group only, and the socket is read-write for owner and group.
constexpr unsigned kSocketDirMode = 0750;
constexpr unsigned kSocketMode = 0660;

// "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, uint16_t>> SplitListen(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return PlainError("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  auto port = ParseInt(addr.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return PlainError("listen tcp " + addr + ": invalid port");
  return std::pair{host, static_cast<uint16_t>(*port)};
}

// Listens on the Unix socket, the TCP address, or both. Every set-up failure, or having neither
// configured, logs "manager stopped" and returns 1.
int Run(const manager::Config& cfg, const http::App& app) {
  http::ServerOptions so;
  so.idleTimeout = kHeaderReadTimeout;
  http::Server server(app, so);
  std::vector<std::string> addrs;
  if (!cfg.socket.empty()) {
    const size_t slash = cfg.socket.find_last_of('/');
    // A socket with no directory part, or one directly under "/", needs no directory created.
    if (slash != std::string::npos && slash > 0) {
      if (auto ok = MakeDirs(cfg.socket.substr(0, slash), kSocketDirMode); !ok) {
        log::Error().Str("err", ok.error().text()).Msg("manager stopped");
        return 1;
      }
    }
    if (auto ok = server.ListenUnix(cfg.socket, kSocketMode); !ok) {
      log::Error().Str("err", ok.error().text()).Msg("manager stopped");
      return 1;
    }
    addrs.push_back(cfg.socket);
  }
  if (!cfg.listen.empty()) {
    auto hp = SplitListen(cfg.listen);
    // A split error is carried in port, so both failures share the log path below.
    Result<uint16_t> port = hp ? server.ListenTCP(hp->first, hp->second) : Result<uint16_t>(std::unexpected(hp.error()));
    if (!port) {
      log::Error().Str("err", port.error().text()).Msg("manager stopped");
      return 1;
    }
    // An IPv6 host is bracketed again so the logged address reads "[::1]:8080", using the port
    // ListenTCP returned.
    const std::string host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
    addrs.push_back(host + ":" + std::to_string(*port));
  }
  if (addrs.empty()) {
    log::Error().Str("err", "no socket or listen address configured").Msg("manager stopped");
    return 1;
  }
  server.Start();
  for (const auto& a : addrs) log::Info().Str("addr", a).Msg("listening");

  // This is the same set main blocked. sigwait is retried until it reports a signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // If the ten-second shutdown deadline passes, the run counts as failed and the process exits
  // with 1.
  if (!server.Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownDeadline))) {
    log::Error().Str("err", "context deadline exceeded").Msg("manager stopped");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken with sigwait; blocked before any thread starts so all inherit it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a peer that has gone away then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  manager::Config cfg;
  cli::FlagSet flags("appliance");
  manager::RegisterFlags(flags, cfg);
  cli::ParseOrExit(flags, argc, argv);
  log::SetLayout(log::Layout::kAppliance);

  // The parsed config goes to the manager, and Run reads the socket and listen addresses from it.
  manager::Options opts;
  opts.config = cfg;
  auto mgr = manager::Manager::Create(opts);
  if (!mgr) {
    log::Error().Str("err", mgr.error().text()).Msg("start failed");
    return 1;
  }
  return Run(cfg, (*mgr)->app());
}
