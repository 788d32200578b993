// Shared pieces of the appliance tests: scratch directories, a clock the test
// moves, the built programs, and a manager served on a Unix socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "appliance/manager/manager.h"
#include "http/server.h"
#include "http/testclient.h"
#include "support/pg.h"
#include "support/temp_dir.h"

namespace kestrelon::appliance::testing {

using kestrelon::testing::Slurp;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteFile;

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  explicit ManualClock(Instant start) : ns_(std::make_shared<std::atomic<int64_t>>(start.time_since_epoch().count())) {}
  TimeSource Source() const {
    return [ns = ns_] { return Instant(Nanos(ns->load())); };
  }
  Instant Now() const { return Instant(Nanos(ns_->load())); }
  void Advance(Nanos d) { *ns_ += d.count(); }
  void Set(Instant t) { *ns_ = t.time_since_epoch().count(); }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

inline std::string StandInCLI() { return kestrelon::testing::BinaryDir() + "/tools/appliancecli/brindlemar"; }
inline std::string AppliancePath() { return kestrelon::testing::BinaryDir() + "/cmd/appliance/appliance"; }
inline std::string ApiPath() { return kestrelon::testing::BinaryDir() + "/cmd/api/api"; }

// A loopback TCP port that was free a moment ago.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Writes a recovery credential hash with cheap parameters (tests only).
inline void SetRecoveryCredential(const DataDir& d, const std::string& credential) {
  credential::Params p;
  p.memoryKiB = 64;
  p.iterations = 1;
  p.parallelism = 1;
  auto hash = credential::HashCredential(credential, p);
  if (!hash) std::abort();
  std::filesystem::create_directories(d.SecretsDir());
  WriteFile(d.RecoveryCredential(), *hash + "\n");
}

// The manager in this process, served on a Unix socket in its data directory.
class ManagerServer {
 public:
  ManagerServer(manager::Options opts) {
    auto m = manager::Manager::Create(std::move(opts));
    if (!m) {
      std::fprintf(stderr, "manager: %s\n", m.error().text().c_str());
      std::abort();
    }
    mgr_ = std::move(*m);
    socket_ = mgr_->config().dataDir + "/manager.sock";
    server_ = std::make_unique<http::Server>(mgr_->app());
    if (auto ok = server_->ListenUnix(socket_, 0660); !ok) {
      std::fprintf(stderr, "listen: %s\n", ok.error().text().c_str());
      std::abort();
    }
    server_->Start();
  }
  ~ManagerServer() { server_->Shutdown(std::chrono::seconds(10)); }

  kestrelon::testing::HttpClient Client() const { return kestrelon::testing::HttpClient::Unix(socket_); }
  manager::Manager& manager() { return *mgr_; }
  const std::string& socket() const { return socket_; }

 private:
  std::unique_ptr<manager::Manager> mgr_;
  std::unique_ptr<http::Server> server_;
  std::string socket_;
};

// Options of a manager on a fresh data directory, the stand-in CLI and an API
// nobody answers on.
inline manager::Options BaseOptions(const std::string& dataDir, TimeSource now) {
  manager::Options o;
  o.config.socket = "";
  o.config.cli = StandInCLI();
  o.config.dataDir = dataDir;
  o.config.api = "http://127.0.0.1:1";
  o.now = std::move(now);
  o.offset = [](Instant) { return std::chrono::seconds(0); };
  return o;
}

// GET the session state once, so the client holds the CSRF cookie, and return
// the header that passes the check.
inline kestrelon::testing::HeaderList CSRF(kestrelon::testing::HttpClient& c) {
  if (!c.cookies.contains("APPLIANCE-XSRF")) c.Get("/appliance/api/session");
  return {{"X-Appliance-XSRF", c.cookies["APPLIANCE-XSRF"]}};
}

}  // namespace kestrelon::appliance::testing
