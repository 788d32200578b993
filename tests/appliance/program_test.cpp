// The `appliance` program: its flags, its listeners and its stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "appliance/fixture.h"
#include "common/text.h"
#include "support/process.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using kestrelon::testing::HttpClient;
using kestrelon::testing::Process;
using testing::TempDir;

// The program logs one JSON object per stderr line. Lines that don't parse are skipped, so plain
// text such as usage output is ignored.
std::vector<Json> Lines(const std::string& err) {
  std::vector<Json> out;
  for (const auto& l : Split(err, '\n'))
    if (auto j = ParseJson(l)) out.push_back(*j);
  return out;
}

TEST(ApplianceProgram, HelpAndUnknownFlags) {
  // Usage goes to stderr with exit status 0. Each expected block is searched as a substring, so
  // the order and any other flags aren't checked.
  auto help = kestrelon::testing::Run(testing::AppliancePath(), {"-h"}, {});
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"  -api string\n    \tBrindlemar API base URL used to validate sessions (default \"https://127.0.0.1\")",
        "  -cli string\n    \tbrindlemar CLI (default \"/usr/local/sbin/brindlemar\")",
        "  -data-dir string\n    \tappliance data directory (default \"/var/lib/brindlemar\")",
        "  -jobs-direct\n    \trun jobs as child processes instead of systemd units (development only)\n",
        "  -listen string\n    \tadditional TCP listen address (development only)\n",
        "  -root string\n    \tappliance releases directory (default \"/opt/brindlemar\")",
        "  -socket string\n    \tunix socket Caddy proxies to (default \"/run/appliance/manager.sock\")",
        "  -ui-dir string\n    \tserve the Appliance UI from this directory (development only)\n"}) {
    EXPECT_NE(help.err.find(line), std::string::npos) << line << "\n" << help.err;
  }
  // An unknown flag gives exit status 2 and the usage text after the error line.
  auto bad = kestrelon::testing::Run(testing::AppliancePath(), {"--port", "1"}, {});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(HasPrefix(bad.err, "flag provided but not defined: -port\nUsage of appliance:")) << bad.err;
}

// Configuration refusals must exit with status 1 and write exactly one ERROR log line with the
// given msg and err fields.
TEST(ApplianceProgram, RefusalsEndWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string msg, err;
  };
  const std::vector<Case> cases = {
      {{"-socket", "", "-listen", ""}, "manager stopped", "no socket or listen address configured"},
      {{"-socket", "", "-api", "ftp://x"}, "start failed", "parse api url \"ftp://x\": want an http or https URL with a host"},
  };
  for (const auto& c : cases) {
    auto r = kestrelon::testing::Run(testing::AppliancePath(), c.args, {});
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["msg"], c.msg);
    EXPECT_EQ(lines[0]["err"], c.err);
  }
}

TEST(ApplianceProgram, ServesTheSocketAndADevelopmentPort) {
  TempDir dir;
  const std::string socket = dir / "run/appliance/manager.sock";
  // Port 1 in -api points the session check at an address where nothing is expected to listen. The
  // socket lives under the temp dir, so its directories must be created by the program.
  const uint16_t port = testing::FreePort();
  auto p = Process::Start(testing::AppliancePath(),
                          {"-socket", socket, "-listen", "127.0.0.1:" + std::to_string(port), "-data-dir", dir.path(),
                           "-api", "http://127.0.0.1:1", "-jobs-direct", "-root", dir / "releases"},
                          {});
  // The listen address showing up in stderr is the readiness signal. The stat checks depend on it.
  ASSERT_TRUE(p.WaitForStderr("127.0.0.1:" + std::to_string(port), 10s)) << p.Stderr();
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The socket file gets mode 0660 and its created parent directory gets 0750.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(::stat((dir / "run/appliance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Both listeners serve the same API.
  EXPECT_EQ(HttpClient::Unix(socket).Get("/appliance/api/session").status, 200);
  EXPECT_EQ(HttpClient::TCP(port).Get("/appliance/api/session").status, 200);
  // A second manager on the same live socket refuses to start.
  auto second = kestrelon::testing::Run(testing::AppliancePath(), {"-socket", socket, "-data-dir", dir.path()}, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("address already in use"), std::string::npos) << second.err;

  // SIGINT must end the process with status 0 within 15 seconds.
  p.Signal(SIGINT);
  auto status = p.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::vector<std::string> addrs;
  // The "listening" lines must name the socket first and then the TCP address, exactly once each.
  for (const auto& l : Lines(p.Stderr()))
    if (l["msg"] == "listening") addrs.push_back(l["addr"]);
  EXPECT_EQ(addrs, (std::vector<std::string>{socket, "127.0.0.1:" + std::to_string(port)}));
}

}  // namespace
}  // namespace kestrelon::appliance

namespace kestrelon::appliance {
namespace {

// The stand-in CLI keeps the confirmation window: an unconfirmed change is
// undone by its next invocation after the deadline.
TEST(StandInCLI, RestoresAnUnconfirmedChangeAfterItsWindow) {
  TempDir dir;
  // Both variables are passed to every CLI run. The data directory keeps pending-change and audit
  // state in the temp dir, and the actor later shows up in the audit entry.
  const std::map<std::string, std::string> env = {{"BRINDLEMAR_DATA_DIR", dir.path()}, {"BRINDLEMAR_ACTOR", "user:alice"}};
  auto run = [&](std::vector<std::string> args) { return kestrelon::testing::Run(testing::StandInCLI(), args, env); };
  // Opens a 30-second window, the shortest the validator allows.
  auto r = run({"network", "apply", "--static", "10.20.0.5/16", "--gateway", "10.20.0.1", "--confirm-seconds", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"network", "apply", "--dhcp", "--confirm-seconds", "30"}).status, 1);  // one change at a time
  // The pending change is a JSON file whose path comes from DataDir. The test edits its deadline
  // directly.
  const std::string pending = DataDir{dir.path()}.NetworkPending();
  Json p = *ParseJson(testing::Slurp(pending));
  EXPECT_EQ(p["new_address"], "10.20.0.5");
  // A deadline of 0 is already past, so the next invocation of any command reverts the change.
  p["deadline"] = 0;  // the window has passed
  testing::WriteFile(pending, p.dump());
  r = run({"network", "show", "--json"});
  ASSERT_EQ(r.status, 0);
  Json shown = *ParseJson(r.out);
  EXPECT_EQ(shown["current_address"], "192.168.60.10/24");
  EXPECT_FALSE(shown.contains("pending"));
  EXPECT_FALSE(std::filesystem::exists(pending));
  // After the revert there is nothing left to confirm, so confirm fails with status 1 and a
  // one-line message.
  r = run({"network", "confirm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "brindlemar: no address change is waiting for confirmation\n");
  // Leaving out --gateway is a usage error (status 2), not a refusal (status 1).
  EXPECT_EQ(run({"network", "apply", "--static", "10.20.0.5/16"}).status, 2);  // usage
  // The audit chain must still verify after the revert. The revert entry names the actor from the
  // environment.
  r = run({"audit", "verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string chain = testing::Slurp(DataDir{dir.path()}.AuditLog());
  EXPECT_NE(chain.find(R"("actor":"user:alice","action":"network.auto_revert")"), std::string::npos) << chain;
}

}  // namespace
}  // namespace kestrelon::appliance
