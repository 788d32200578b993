// clocksim: simulated Anviz time clocks on TCP, for tests, the demo and the
// benchmarks. See tools/clocksim/README.md.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "clocksim/sim.h"
#include "common/text.h"

namespace {

// Printed for help and after any argument error; it also documents the spec keys and fault syntax
// that options.cpp parses.
constexpr const char* kUsage = R"(usage: clocksim [--clock SPEC]... [--config FILE] [--help]

Plays the clock side of the Anviz protocol on TCP until SIGINT or SIGTERM.
Prints one line per clock when it is ready:
  clock code=1 listening 127.0.0.1:5010
("refusing" instead of "listening" for a clock with the refuse fault), then
"ready" once every clock is up.

Options:
  --clock SPEC   a clock (repeatable); SPEC is key=value pairs separated by
                 commas or blanks
  --config FILE  clock specs, one a line ('#' starts a comment line)
  -h, --help     this text

SPEC keys:
  port=N         TCP port (0 or absent: an ephemeral port)
  host=ADDR      listen address (default 127.0.0.1)
  code=N         device code (default 1)
  serial=TEXT    serial number (default SIM<code>)
  zone=NAME      IANA zone of the clock's wall time (default UTC)
  offset=DUR     clock runs ahead (or behind, negative) by DUR: 90s, -7m3s
  records=FILE   records held at start: lines user_code,YYYY-MM-DD HH:MM:SS[,backup[,type]]
  records=gen:N  N records held at start, one a minute up to now
  rate=R         new records generated while running: R per second, or R/s, R/m, R/h
  users=A-B      user codes of generated records (default 1-20)
  staff=FILE     enrolled users: lines user_code,name[,password[,card[,fingers]]]
                 (name "hex:4a6f..." gives the name field's raw bytes)
  staff=gen:N    N enrolled users "Employee 1".."Employee N"
  staffsize=S    staff record size 40 (UTF-16 names), 30 or 27 (single-byte names)
  fault=F        a fault (repeatable): KIND[:ARG][@CMD][+SKIP][#TIMES]
  count=N        N clocks on consecutive ports and device codes

Fault kinds (@CMD limits a fault to one command such as @0x40, +SKIP spares
the first SKIP matching replies, #TIMES spoils only that many):
  code           reply with the device code + 1
  ack            reply with a wrong acknowledgement byte
  stx            reply with a wrong start byte
  checksum       reply with a wrong checksum
  error:0xNN     reply with return code NN and do not carry the command out
  no72           no 0x72 staff download (return code 0x01, or error:NN)
  slow:DUR       wait DUR before replying
  trickle:DUR    send the reply one byte every DUR
  drop           send half the reply, then close the connection
  mute           never reply
  short          cut the reply payload to half
  foreign        answer with an HTTP error line
  refuse         refuse connections (the port stays bound)

Example:
  clocksim --clock port=5010,code=7,zone=America/Jamaica,offset=2m,rate=1/m,staff=gen:30 \
           --clock port=6000,count=200,records=gen:47,fault=slow:2s@0x40
)";

}  // namespace

// Parses every option before starting anything, so a bad spec exits with status 2 before any port
// is opened. It then starts each clock, prints its address and waits for SIGINT or SIGTERM.
int main(int argc, char** argv) {
  using namespace kestrelon;
  std::vector<clocksim::ClockConfig> clocks;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only an argument starting with -- can carry =value. A single-dash form such as -clock=x
    // stays whole and is rejected as an unknown option.
    if (size_t eq = arg.find('='); HasPrefix(arg, "--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::cout << kUsage;
      return 0;
    }
    // Without an inline value, the next argument is taken, e.g. --clock port=5010.
    if (arg == "--clock" || arg == "--config" || arg == "-clock" || arg == "-config") {
      if (!has_value) {
        if (i + 1 >= argc) {
          std::cerr << "clocksim: " << arg << " needs a value\n" << kUsage;
          return 2;
        }
        value = argv[++i];
      }
      // Both parsers return a list, since one spec with count=N yields N configs.
      auto parsed =
          (arg == "--clock" || arg == "-clock") ? clocksim::ParseClockSpec(value) : clocksim::LoadConfigFile(value);
      if (!parsed) {
        std::cerr << "clocksim: " << parsed.error().text() << "\n";
        return 2;
      }
      clocks.insert(clocks.end(), parsed->begin(), parsed->end());
      continue;
    }
    std::cerr << "clocksim: unknown option " << argv[i] << "\n" << kUsage;
    return 2;
  }
  if (clocks.empty()) {
    std::cerr << "clocksim: no clocks given\n" << kUsage;
    return 2;
  }

  // Threads inherit the mask, so every thread leaves these signals blocked and sigwait below
  // receives them instead of the default action ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  // Many clocks and their connections need many descriptors.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    // Raises the soft limit to the hard limit; a failure is ignored and the run keeps the old
    // limit.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  clocksim::Server server;
  for (auto& cfg : clocks) {
    // A failed Add ends the run with status 1, after the clocks before it have already printed
    // their lines.
    auto clock = server.Add(std::move(cfg));
    if (!clock) {
      std::cerr << "clocksim: " << clock.error().text() << "\n";
      return 1;
    }
    bool refusing = false;
    // A clock with any refuse fault is reported as refusing.
    for (const auto& f : (*clock)->config().faults) refusing |= f.kind == clocksim::Fault::Kind::kRefuse;
    std::printf("clock code=%u %s %s\n", (*clock)->config().device_code, refusing ? "refusing" : "listening",
                (*clock)->address().c_str());
  }
  // Flushed explicitly because stdout is fully buffered on a pipe, and a parent waiting for ready
  // would otherwise stall.
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM, then stops the server and exits with status 0.
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
