// The clock simulator's options, files, record generation and program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "anviz/anviz.h"
#include "clocksim/sim.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrelon::clocksim {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using kestrelon::testing::TempDir;

TEST(ClockSpec, Parses) {
  // Keys are separated by spaces or commas, and count=3 turns the one spec into three configs.
  auto c = ParseClockSpec(
      "port=6000 code=7,zone=America/Jamaica,offset=-7m3s,rate=30/m,users=5-9,"
      "staff=gen:3,staffsize=27,serial=X1,fault=slow:2s@0x40,fault=error:0x05@0x4e+1#2,count=3");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->size(), 3u);
  const ClockConfig& a = (*c)[0];
  EXPECT_EQ(a.port, 6000);
  EXPECT_EQ(a.device_code, 7u);
  EXPECT_EQ(a.zone, "America/Jamaica");
  EXPECT_EQ(a.offset, -(7min + 3s));
  // 30 per minute is stored as 0.5 per second.
  EXPECT_DOUBLE_EQ(a.rate, 0.5);
  EXPECT_EQ(a.users_first, 5u);
  EXPECT_EQ(a.users_last, 9u);
  EXPECT_EQ(a.staff.size(), 3u);
  EXPECT_EQ(a.staff_size, 27);
  ASSERT_EQ(a.faults.size(), 2u);
  EXPECT_EQ(a.faults[0].kind, Fault::Kind::kSlow);
  EXPECT_EQ(a.faults[0].delay, 2s);
  // Fault syntax is kind:arg@command+skip#times, so "error:0x05@0x4e+1#2" gives code 5, command
  // 0x4e, skip 1 and times 2.
  EXPECT_EQ(a.faults[0].command, 0x40);
  EXPECT_EQ(a.faults[1].kind, Fault::Kind::kErrorCode);
  EXPECT_EQ(a.faults[1].code, 0x05);
  EXPECT_EQ(a.faults[1].command, 0x4E);
  EXPECT_EQ(a.faults[1].skip, 1);
  EXPECT_EQ(a.faults[1].times, 2);
  // Each extra copy from count adds one to the port and the code and suffixes the serial with its
  // index. The third copy is port 6002, code 9, serial "X1-2".
  EXPECT_EQ((*c)[2].port, 6002);
  EXPECT_EQ((*c)[2].device_code, 9u);
  EXPECT_EQ((*c)[2].serial, "X1-2");

  // gen:47 generates 47 records instead of reading them from a file.
  auto gen = ParseClockSpec("records=gen:47");
  ASSERT_TRUE(gen);
  EXPECT_EQ((*gen)[0].records.size(), 47u);
}

// Errors from key=value parsing start with "clock spec:", and fault errors start with the fault
// text as given. "port=65535,count=2" fails because the second copy would need port 65536.
TEST(ClockSpec, Refuses) {
  struct Case {
    std::string spec, want;
  } cases[] = {
      {"port=70000", "clock spec: bad value for port: \"70000\""},
      {"code=-1", "clock spec: bad value for code: \"-1\""},
      {"zone=Mars/Base", "clock spec: bad value for zone: \"Mars/Base\""},
      {"offset=5 minutes", "clock spec: \"minutes\" is not key=value"},
      {"rate=3/d", "clock spec: bad value for rate: \"3/d\""},
      {"staffsize=32", "clock spec: bad value for staffsize: \"32\""},
      {"colour=red", "clock spec: unknown key \"colour\""},
      {"fault=melt", "fault melt: unknown kind \"melt\""},
      {"fault=slow", "fault slow: bad duration"},
      {"fault=error:0x00", "fault error:0x00: bad return code"},
      {"fault=ack:1", "fault ack:1: takes no argument"},
      {"fault=drop@0x400", "fault drop@0x400: bad command"},
      {"records=/nonexistent/records.csv", "cannot open /nonexistent/records.csv"},
      {"port=65535,count=2", "clock spec: port range passes 65535"},
  };
  for (const Case& c : cases) {
    auto r = ParseClockSpec(c.spec);
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A bare number means seconds. Units can be combined and fractional, and a leading sign applies to
// the whole value. Empty text, an unknown unit or a unit with no number give nullopt.
TEST(ClockSpec, Durations) {
  struct Case {
    std::string in;
    std::optional<Nanos> want;
  } cases[] = {
      {"90", 90s},      {"90s", 90s},       {"-7m3s", -(7min + 3s)}, {"1h30m", 90min},    {"250ms", 250ms},
      {"1.5s", 1500ms}, {"", std::nullopt}, {"5x", std::nullopt},    {"m", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
}

TEST(ClockFiles, RecordsStaffAndConfig) {
  TempDir dir;
  // The records file skips '#' lines and blank lines. The backup and type columns are optional,
  // and date and time may be separated by a space or 'T'.
  auto records = dir.Write("records.csv",
                           "# user,wall time,backup,type\n"
                           "12,2024-03-01 08:00:05\n"
                           "\n"
                           "1099511627775,2024-03-01T17:30:00,2,1\n");
  auto r = LoadRecordsFile(records);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].UserCode, 12u);
  EXPECT_EQ((*r)[0].PunchedAt, Instant{sys_days{2024y / 3 / 1}} + 8h + 5s);
  // A 40-bit user code of 0xFFFFFFFFFF is accepted.
  EXPECT_EQ((*r)[1], (anviz::Record{0xFFFFFFFFFF, Instant{sys_days{2024y / 3 / 1}} + 17h + 30min, 2, 1}));

  auto bad = LoadRecordsFile(dir.Write("bad.csv", "12,2024-03-01 08:00:05\n13,1999-12-31 23:00:00\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("bad.csv:2: "), std::string::npos) << bad.error().text();

  // Staff rows hold a code and a name, then an optional password, card and finger mask. An empty
  // password field leaves the password unset, and a "hex:" name gives raw bytes.
  auto staff = LoadStaffFile(dir.Write("staff.csv",
                                       "1,Ann Lee\n"
                                       "2,Bob,1234,0,0x3\n"
                                       "3,hex:4a6fff,,77\n"));
  ASSERT_TRUE(staff) << staff.error().text();
  ASSERT_EQ(staff->size(), 3u);
  EXPECT_EQ((*staff)[0].name, "Ann Lee");
  EXPECT_FALSE((*staff)[0].password);
  EXPECT_EQ((*staff)[1].password, 1234u);
  // Card 0 is stored as a present value, not as a missing one.
  EXPECT_EQ((*staff)[1].card, 0u);
  EXPECT_EQ((*staff)[1].fingers, 3);
  EXPECT_EQ((*staff)[2].raw_name, "Jo\xFF");
  EXPECT_EQ((*staff)[2].card, 77u);

  // The config file holds one clock spec per line and skips '#' comment lines.
  auto cfg = LoadConfigFile(dir.Write("clocks.conf",
                                      "# two clocks\n"
                                      "port=0 code=1 records=" +
                                          records +
                                          "\n"
                                          "port=0 code=2 staff=" +
                                          dir.Write("s.csv", "9,Zed\n") + " staffsize=30\n"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ(cfg->size(), 2u);
  EXPECT_EQ((*cfg)[0].records.size(), 2u);
  EXPECT_EQ((*cfg)[1].staff.size(), 1u);

  std::string badconf = dir.Write("bad.conf", "code=1\nport=x\n");
  auto badcfg = LoadConfigFile(badconf);
  ASSERT_FALSE(badcfg);
  // Config errors are prefixed with path:line before the spec error.
  EXPECT_EQ(badcfg.error().text(), badconf + ":2: clock spec: bad value for port: \"x\"");
}

TEST(ClockState, GeneratesRecordsAtRateInItsZone) {
  // The clock reads time through cfg.now, so moving now moves the clock's time.
  Instant now = Instant{sys_days{2024y / 7 / 1}} + 12h;
  ClockConfig cfg;
  cfg.zone = "America/Jamaica";  // UTC-5 all year
  cfg.offset = 2min;
  cfg.rate = 2;  // per second
  cfg.users_first = 7;
  cfg.users_last = 8;
  cfg.now = [&] { return now; };
  Clock clock(cfg);
  // Nothing is generated at creation time.
  EXPECT_EQ(clock.NewCount(), 0u);
  now += 2600ms;
  // At 2 per second, 2600 ms give 5 records, at 0, 0.5, 1, 1.5 and 2 s.
  EXPECT_EQ(clock.NewCount(), 5u);

  // Device code 1 asks for 0x19 = 25 records, more than the 5 that exist.
  auto plan = clock.Respond(1, anviz::kCmdDownloadRecords, std::string("\x02\x19", 2));
  ASSERT_GE(plan.bytes.size(), 11u);
  // The records payload lies after the first 9 bytes of the reply and before its last 2 bytes.
  auto recs = anviz::ParseRecords({reinterpret_cast<const char*>(plan.bytes.data() + 9), plan.bytes.size() - 11});
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 5u);
  // 12:00 UTC plus 2 minutes of drift is 07:02 on the wall in Jamaica.
  EXPECT_EQ((*recs)[0].PunchedAt, Instant{sys_days{2024y / 7 / 1}} + 7h + 2min);
  EXPECT_EQ((*recs)[4].PunchedAt, Instant{sys_days{2024y / 7 / 1}} + 7h + 2min + 2s);
  // Generated punches alternate between users_first and users_last.
  EXPECT_EQ((*recs)[0].UserCode, 7u);
  EXPECT_EQ((*recs)[1].UserCode, 8u);
  EXPECT_EQ((*recs)[2].UserCode, 7u);
  EXPECT_EQ((*recs)[0].Type, 0);
  EXPECT_EQ((*recs)[2].Type, 1);  // each user's second punch is an out

  // Setting the time moves the clock's wall time, and the drift with it.
  auto set = anviz::EncodeDateTime(LocalTime{(sys_days{2024y / 7 / 1} + 6h).time_since_epoch()});
  // The six encoded bytes are sent as the set-time payload.
  clock.Respond(1, anviz::kCmdSetDateTime, {reinterpret_cast<const char*>(set.data()), 6});
  EXPECT_EQ(clock.WallNow(), LocalTime{(sys_days{2024y / 7 / 1} + 6h).time_since_epoch()});
  // A request with a different device code gets no reply at all.
  EXPECT_FALSE(clock.Respond(2, anviz::kCmdGetSN, "").reply);  // another device code: ignored
}

// The binary is found under KS_BINARY_DIR, or under the current directory when that is unset.
std::string Binary() {
  const char* dir = std::getenv("KS_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/clocksim/clocksim";
}

TEST(ClockProgram, HelpAndBadOptions) {
  auto help = testing::Run(Binary(), {"--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: clocksim"), std::string::npos);
  auto none = testing::Run(Binary(), {}, {});
  // No arguments, an unknown option or a bad spec all exit with status 2.
  EXPECT_EQ(none.status, 2);
  auto bad = testing::Run(Binary(), {"--clocks", "port=0"}, {});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --clocks"), std::string::npos);
  auto spec = testing::Run(Binary(), {"--clock", "fault=melt"}, {});
  EXPECT_EQ(spec.status, 2);
  EXPECT_NE(spec.err.find("fault melt: unknown kind"), std::string::npos);
}

TEST(ClockProgram, ServesClocksUntilTerminated) {
  // Both the separate and the '='-joined forms of --clock are accepted.
  auto p = testing::Process::Start(
      Binary(), {"--clock", "port=0,code=5,count=2,records=gen:30", "--clock=port=0,code=9,fault=refuse"}, {});
  // Polls for "ready" up to 200 × 20 ms, which is 4 s.
  for (int i = 0; i < 200 && p.Stdout().find("ready\n") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  std::string out = p.Stdout();
  ASSERT_NE(out.find("ready\n"), std::string::npos) << out << p.Stderr();

  // The program prints each clock's code, its state and its address on a line of its own.
  std::regex line(R"(clock code=(\d+) (listening|refusing) (\S+)\n)");
  std::map<uint32_t, std::pair<std::string, std::string>> clocks;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    clocks[static_cast<uint32_t>(std::stoul((*it)[1]))] = {(*it)[2], (*it)[3]};
  }
  // count=2 gives codes 5 and 6, and the refusing clock has code 9.
  ASSERT_EQ(clocks.size(), 3u) << out;
  for (uint32_t code : {5u, 6u}) {
    ASSERT_EQ(clocks[code].first, "listening");
    auto c = anviz::Dial(clocks[code].second, code, 2s);
    ASSERT_TRUE(c) << c.error().text();
    auto d = c->DownloadNewRecords();
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.items.size(), 30u);
  }
  EXPECT_EQ(clocks[9].first, "refusing");
  auto refused = anviz::Dial(clocks[9].second, 9, 2s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos);

  // SIGTERM must end the program with status 0 within 5 s.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

}  // namespace
}  // namespace kestrelon::clocksim
