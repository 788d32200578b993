// The socket client against simulated clocks over loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "anviz/anviz.h"
#include "clocksim/sim.h"

namespace kestrelon::anviz {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace std::string_literals;
using clocksim::Fault;

// Each int is narrowed to one char, so the values 0 to 255 become the matching byte values.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Other Fault fields stay value-initialised. A fault with no command, as used in
// ReplyChecksInOrder, still hits the record info request.
Fault F(Fault::Kind kind, std::optional<uint8_t> command = std::nullopt) {
  Fault f{};
  f.kind = kind;
  f.command = command;
  return f;
}

// A spec that fails to parse is reported as a test failure, and a default Fault is returned so the
// test can go on.
Fault Must(std::string_view spec) {
  auto f = Fault::Parse(spec);
  EXPECT_TRUE(f) << spec;
  return f ? *f : Fault{};
}

// The commands and payloads a clock received, as "cmd:payload-hex" items.
std::vector<std::string> Log(clocksim::Clock* c) {
  // Each request is written as two lowercase hex digits for the command, then ':' and the payload
  // in hex only if there is a payload. For example, command 0x4e with bytes 02 00 00 2f becomes
  // "4e:0200002f".
  std::vector<std::string> out;
  for (const auto& r : c->Requests()) {
    static const char* hex = "0123456789abcdef";
    std::string s{hex[r.command >> 4], hex[r.command & 15]};
    if (!r.payload.empty()) s += ':';
    for (unsigned char b : r.payload) s += {hex[b >> 4], hex[b & 15]};
    out.push_back(s);
  }
  return out;
}

// User i gets code 1000+i. Odd i get card 5000+i, and i that are not multiples of 3 get finger
// mask 0x0001. So User 2 has a finger but no card, and User 3 has a card but no finger.
std::vector<clocksim::StaffEntry> Staff(size_t n) {
  std::vector<clocksim::StaffEntry> out;
  for (size_t i = 1; i <= n; ++i) {
    clocksim::StaffEntry s;
    s.user_code = 1000 + i;
    s.name = "User " + std::to_string(i);
    s.card = i % 2 ? std::optional<uint32_t>(5000 + i) : std::nullopt;
    s.fingers = i % 3 ? 0x0001 : 0;
    out.push_back(s);
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  clocksim::Clock* Add(clocksim::ClockConfig cfg = {}) {
    auto c = sim_.Add(std::move(cfg));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  // If the dial fails, the test is marked failed and a default Client is returned, whose calls
  // then answer "not connected".
  static Client Connect(clocksim::Clock* c, nanoseconds timeout = 3s) {
    auto client = Dial(c->address(), c->config().device_code, timeout);
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return {};
    }
    return std::move(*client);
  }

  clocksim::Server sim_;
};

TEST_F(ClientTest, ReadsAndSetsClockState) {
  auto zone = *Zone::Load("America/Jamaica");
  clocksim::ClockConfig cfg;
  cfg.zone = "America/Jamaica";
  cfg.offset = 7min;
  // Blanks around the serial show that GetSN trims them.
  cfg.serial = " SN-0042\t";
  cfg.staff = Staff(3);
  cfg.records.resize(5);
  auto* clock = Add(cfg);
  Client c = Connect(clock);

  auto wall = c.GetDateTime();
  ASSERT_TRUE(wall) << wall.error().text();
  // The expected wall time is the clock's zone-local time of now plus its 7-minute offset. The 2 s
  // tolerance covers the time the exchange takes.
  Instant want{zone.ToLocal(SystemNow() + 7min).time_since_epoch()};
  EXPECT_LT(abs(*wall - want), 2s);

  EXPECT_EQ(c.GetSN().value_or("?"), "SN-0042");  // NULs and blanks trimmed

  auto info = c.GetRecordInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Users(), 3);
  EXPECT_EQ(info->AllRecords(), 5);
  EXPECT_EQ(info->NewRecords(), 5);

  // After the clock is set to the real time, the 7-minute offset is gone from the wall time read
  // back.
  ASSERT_TRUE(c.SetDateTime(SystemNow(), zone));
  wall = c.GetDateTime();
  ASSERT_TRUE(wall);
  EXPECT_LT(abs(*wall - Instant{zone.ToLocal(SystemNow()).time_since_epoch()}), 2s);
}

TEST_F(ClientTest, ShortAndMalformedPayloads) {
  struct Case {
    uint8_t command;
    std::string payload;
    std::string want;  // error text, or the value read
  } cases[] = {
      {kCmdGetDateTime, Bytes({24, 3, 1, 8, 0}), "short datetime payload"},
      {kCmdGetDateTime, Bytes({24, 13, 1, 0, 0, 0, 99}), "2025-01-01T00:00:00Z"},
      {kCmdGetRecordInfo, std::string(17, '\0'), "short record info"},
      {kCmdGetSN, "\0\0 AB-12 \n\0"s, "AB-12"},
  };
  auto* clock = Add();
  // Each case sets its payload override and then opens a fresh connection to the same clock.
  for (const Case& tc : cases) {
    clock->SetPayloadOverride(tc.command, tc.payload);
    Client c = Connect(clock);
    std::string got;
    if (tc.command == kCmdGetDateTime) {
      auto r = c.GetDateTime();
      got = r ? FormatRFC3339(*r) : r.error().text();
    } else if (tc.command == kCmdGetRecordInfo) {
      auto r = c.GetRecordInfo();
      got = r ? "ok" : r.error().text();
    } else {
      got = c.GetSN().value_or("error");
    }
    EXPECT_EQ(got, tc.want);
  }
}

TEST_F(ClientTest, DownloadsNewRecordsInBatchesAndClears) {
  clocksim::ClockConfig cfg;
  // 47 records, so the download needs one full batch and one partial batch.
  for (uint64_t i = 0; i < 47; ++i) {
    cfg.records.push_back(
        Record{100 + i, Instant{Epoch} + hours{24 * 365 * 24} + minutes{i}, uint8_t(i % 3), uint8_t(i % 2)});
  }
  auto* clock = Add(cfg);
  Client c = Connect(clock);

  auto d = c.DownloadNewRecords();
  ASSERT_TRUE(d.ok()) << d.error->text();
  EXPECT_EQ(d.items, cfg.records);
  // "3c" reads the counters. Then 0x40 asks for 0x19 = 25 records and 0x16 = 22 records, since 25
  // + 22 = 47.
  EXPECT_EQ(Log(clock), (std::vector<std::string>{"3c", "40:0219", "40:0016"}));

  clock->ClearRequests();
  ASSERT_TRUE(c.ClearNewRecords(47));
  // The count 47 goes out as 0x2f, after the leading 02 byte.
  EXPECT_EQ(Log(clock), (std::vector<std::string>{"4e:0200002f"}));
  // Clearing resets only the new-record counter; all 47 records stay stored.
  EXPECT_EQ(clock->NewCount(), 0u);
  EXPECT_EQ(clock->RecordCount(), 47u);

  // Nothing new: the counters are read and no record request follows.
  clock->ClearRequests();
  d = c.DownloadNewRecords();
  EXPECT_TRUE(d.ok());
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(Log(clock), (std::vector<std::string>{"3c"}));
}

TEST_F(ClientTest, ClearCountEncoding) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "4e:02000000"}, {-5, "4e:02000000"}, {300, "4e:0200012c"}, {0x1234567, "4e:02234567"}};
  auto* clock = Add();
  Client c = Connect(clock);
  for (const Case& tc : cases) {
    clock->ClearRequests();
    ASSERT_TRUE(c.ClearNewRecords(tc.n));
    EXPECT_EQ(Log(clock), std::vector<std::string>{tc.want}) << tc.n;
  }
}

TEST_F(ClientTest, RecordDownloadEndings) {
  clocksim::ClockConfig cfg;
  // cfg is reused across the blocks. Each block adds a new clock with that block's faults, and the
  // first block has none.
  cfg.records.resize(30);
  {
    // A clock that answers with no records ends the download without error.
    auto* clock = Add(cfg);
    // The 0x40 reply is overridden with a single zero byte.
    clock->SetPayloadOverride(kCmdDownloadRecords, Bytes({0}));
    Client c = Connect(clock);
    auto d = c.DownloadNewRecords();
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(d.items.empty());
    EXPECT_EQ(Log(clock), (std::vector<std::string>{"3c", "40:0219"}));
  }
  {
    // A failure in the second batch keeps the first batch's records.
    cfg.faults = {Must("drop@0x40+1")};
    // "+1" lets the first 0x40 exchange through, so the drop hits the second batch after its 25
    // records have arrived.
    auto* clock = Add(cfg);
    Client c = Connect(clock);
    auto d = c.DownloadNewRecords();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.items.size(), 25u);
    EXPECT_TRUE(Is(*d.error, ErrNetwork()));
  }
  {
    // The first 0x40 reply arrives truncated, so no batch completes.
    cfg.faults = {Must("short@0x40")};
    auto* clock = Add(cfg);
    Client c = Connect(clock);
    auto d = c.DownloadNewRecords();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error->text(), "truncated records payload");
  }
}

TEST_F(ClientTest, StaffInEachRecordSize) {
  // The same 20 users are downloaded for each record size, and only the name encoding differs.
  for (int size : {40, 30, 27}) {
    clocksim::ClockConfig cfg;
    cfg.staff = Staff(20);
    cfg.staff[0].name = "Zoë O'Hara";  // UTF-16 keeps the ë as one dropped character
    cfg.staff_size = size;
    auto* clock = Add(cfg);
    Client c = Connect(clock);
    auto d = c.DownloadEmployees();
    ASSERT_TRUE(d.ok()) << size << ": " << d.error->text();
    ASSERT_EQ(d.items.size(), 20u);
    // 0x72 fetches 8, 8 and then 4 users, 20 in all.
    EXPECT_EQ(Log(clock), (std::vector<std::string>{"3c", "72:0108", "72:0008", "72:0004"}));
    // Single-byte names carry the ë as two invalid bytes, cut at ten bytes.
    EXPECT_EQ(d.items[0].Name, size == 40 ? "Zo O'Hara" : "Zo O'Har");
    EXPECT_EQ(d.items[1], (StaffInfo{1002, "User 2", false, false, true})) << size;
    EXPECT_EQ(d.items[2], (StaffInfo{1003, "User 3", false, true, false})) << size;
    EXPECT_EQ(d.items[19].UserCode, 1020u);
  }
}

// If 0x72 is unsupported or fails partway, the client restarts the whole list with 0x42, in
// batches of 12 and 8. If 0x42 also fails, its partial items and its error are returned, for
// example 12 items after its first batch. With no users, only the counters are read.
TEST_F(ClientTest, StaffFallbackFrom72To42) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    size_t users;
    std::vector<std::string> requests;
    size_t items;
    std::string error;
  } cases[] = {
      {"0x72 unsupported", {"no72"}, 20, {"3c", "72:0108", "42:010c", "42:0008"}, 20, ""},
      {"0x72 fails in its second batch, 0x42 starts over",
       {"error@0x72+1"},
       20,
       {"3c", "72:0108", "72:0008", "42:010c", "42:0008"},
       20,
       ""},
      {"both fail: the 0x42 result is returned",
       {"no72", "error:0x07@0x42+1"},
       20,
       {"3c", "72:0108", "42:010c", "42:0008"},
       12,
       "device returned error code 0x07"},
      {"no users: nothing downloaded", {"no72"}, 0, {"3c"}, 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clocksim::ClockConfig cfg;
    cfg.staff = Staff(tc.users);
    for (const auto& f : tc.faults) cfg.faults.push_back(Must(f));
    auto* clock = Add(cfg);
    Client c = Connect(clock);
    auto d = c.DownloadEmployees();
    EXPECT_EQ(Log(clock), tc.requests);
    EXPECT_EQ(d.items.size(), tc.items);
    EXPECT_EQ(d.error ? d.error->text() : "", tc.error);
  }
}

// The cases with several faults show the order of the checks: STX, device code, ACK, checksum,
// return code, then payload length. The earliest failing check names the error.
TEST_F(ClientTest, ReplyChecksInOrder) {
  using K = Fault::Kind;
  struct Case {
    std::vector<Fault> faults;
    std::string want;  // "%p" stands for the clock's address
  } cases[] = {
      {{F(K::kStx)}, "bad STX"},
      {{F(K::kForeign)}, "bad STX"},
      {{F(K::kDeviceCode)}, "device id mismatch: got 3000000001 want 3000000000"},
      {{F(K::kAck)}, "unexpected ACK 0xbd"},
      {{F(K::kChecksum)}, "checksum mismatch"},
      {{Must("error:0x05")}, "device returned error code 0x05"},
      {{F(K::kShort)}, "short record info"},
      {{F(K::kAck), F(K::kStx), F(K::kDeviceCode)}, "bad STX"},
      {{F(K::kAck), F(K::kDeviceCode)}, "device id mismatch: got 3000000001 want 3000000000"},
      {{Must("error:0xff"), F(K::kChecksum)}, "checksum mismatch"},
      // The header is judged before the rest is read: the dropped remainder
      // is never noticed.
      {{F(K::kAck), F(K::kDrop)}, "unexpected ACK 0xbd"},
      {{F(K::kChecksum), F(K::kDrop)}, "read %p: unexpected EOF"},
      {{F(K::kMute, kCmdGetSN)}, "ok"},  // faults of another command do not apply
  };
  clocksim::ClockConfig cfg;
  // With device code 3000000000, the kDeviceCode fault shows up as 3000000001.
  cfg.device_code = 3000000000u;
  auto* clock = Add(cfg);
  for (const Case& tc : cases) {
    clock->SetFaults(tc.faults);
    Client c = Connect(clock);
    auto info = c.GetRecordInfo();
    std::string want = tc.want;
    // The "%p" marker is replaced by the clock's actual address before comparing.
    if (auto p = want.find("%p"); p != std::string::npos) want.replace(p, 2, clock->address());
    EXPECT_EQ(info ? "ok" : info.error().text(), want);
  }
}

TEST_F(ClientTest, OneDeadlinePerExchange) {
  auto* clock = Add();
  struct Case {
    std::string fault;
    bool times_out;
  } cases[] = {
      {"slow:2s", true},
      {"mute", true},
      {"trickle:60ms", true},  // 29 bytes, each in time, the whole reply not
      {"slow:100ms", false},
  };
  for (const Case& tc : cases) {
    clock->SetFaults({Must(tc.fault)});
    // A 400 ms deadline: 2 s, mute and 60 ms per byte all exceed it, while 100 ms stays within it.
    Client c = Connect(clock, 400ms);
    auto start = steady_clock::now();
    auto info = c.GetRecordInfo();
    auto took = steady_clock::now() - start;
    if (!tc.times_out) {
      EXPECT_TRUE(info) << tc.fault;
      continue;
    }
    ASSERT_FALSE(info) << tc.fault;
    EXPECT_TRUE(Is(info.error(), ErrTimeout())) << tc.fault;
    EXPECT_EQ(info.error().text(), "read " + clock->address() + ": i/o timeout");
    // The elapsed time must reach the 400 ms deadline, allowing 10 ms of slack, and stay well
    // below the 2 s slow fault.
    EXPECT_GE(took, 390ms) << tc.fault;
    EXPECT_LT(took, 1200ms) << tc.fault;
  }

  // Each exchange gets its own deadline: three slow replies outlast one.
  clock->SetFaults({Must("slow:250ms")});
  Client c = Connect(clock, 400ms);
  // Three 250 ms replies take 750 ms, more than 400 ms, yet each one succeeds. This holds only if
  // the deadline restarts for each exchange.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.GetSN()) << i;
}

TEST_F(ClientTest, ConnectionFailures) {
  clocksim::ClockConfig cfg;
  cfg.faults = {F(Fault::Kind::kRefuse)};
  auto* refusing = Add(cfg);
  // The device code does not matter here, because no connection is ever made.
  auto d = Dial(refusing->address(), 1, 1s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "connect " + refusing->address() + ": connection refused");
  EXPECT_TRUE(Is(d.error(), ErrNetwork()));
  // After refusing is switched off, the same address accepts the dial.
  ASSERT_TRUE(sim_.SetRefusing(refusing, false));
  EXPECT_TRUE(Dial(refusing->address(), 1, 1s));

  auto bad = Dial("127.0.0.1", 1, 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "address 127.0.0.1: missing port in address");

  auto* clock = Add();
  clock->SetFaults({F(Fault::Kind::kDrop)});
  // A zero timeout is replaced by the 8 s default.
  Client c = Connect(clock, 0s);
  EXPECT_EQ(c.Timeout, 8s);  // zero means the default
  auto sn = c.GetSN();
  ASSERT_FALSE(sn);
  // The drop fault closes the connection before a reply, which reads as unexpected EOF.
  EXPECT_EQ(sn.error().text(), "read " + clock->address() + ": unexpected EOF");

  // After Close, further calls report "not connected", just as a default Client does.
  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(c.Close());  // harmless twice
  EXPECT_EQ(c.GetSN().error().text(), "not connected");
  EXPECT_EQ(Client{}.GetRecordInfo().error().text(), "not connected");
}

// A listener whose accept queue is full drops new handshakes, so the dial
// waits until its time-out.
TEST(Dial, ConnectTimeOut) {
  // Binding loopback port 0 picks a free port, and getsockname reads that port back into a.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 keeps the accept queue as small as the kernel allows.
  ASSERT_EQ(::listen(l, 0), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking connects fill the queue without blocking the test on handshakes that never
    // finish.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The pause gives the filler handshakes time to occupy the queue before the timed dial.
  std::this_thread::sleep_for(100ms);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto start = steady_clock::now();
  auto c = Dial(addr, 1, 300ms);
  auto took = steady_clock::now() - start;
  // The sockets are closed before the assertions so that a failed assertion does not leak them.
  for (int fd : fillers) ::close(fd);
  ::close(l);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "connect " + addr + ": i/o timeout");
  EXPECT_TRUE(Is(c.error(), ErrTimeout()));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1s);
}

// Arbitrary reply bytes end the exchange with an error or a payload, within
// the deadline, never a crash.
TEST_F(ClientTest, ArbitraryReplies) {
  auto* clock = Add();
  // The fixed seed 7 makes the 200 replies the same on every run.
  std::mt19937 rng(7);
  auto rnd = [&](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    std::string reply;
    bool valid = false;  // a whole frame with return code 0 and 18 payload bytes
    // i%4 selects the reply: 0 is purely random bytes, 1 is a fixed six-byte prefix plus random
    // bytes, 2 is a built frame whose return code is randomly 0 or 1, cut at a random length, and
    // 3 is a whole frame with return code 0.
    if (i % 4 == 0) {
      reply = rnd(rng() % 40);
    } else if (i % 4 == 1) {
      reply = Bytes({0xA5, 0, 0, 0, 1, 0xBC}) + rnd(rng() % 40);
    } else {
      uint8_t rc = i % 4 == 2 && rng() % 2 ? 0x01 : 0x00;
      size_t n = rng() % 40;
      auto frame = BuildReply(1, kCmdGetRecordInfo, rc, rnd(n));
      reply.assign(frame.begin(), frame.end());
      if (i % 4 == 2) reply.resize(rng() % (reply.size() + 1));
      // For example, an uncut frame with return code 0 and 18 payload bytes passes, while the same
      // frame with 17 bytes fails with a short record info error.
      valid = rc == 0 && reply.size() == frame.size() && n >= 18;
    }
    clock->SetRawReply(kCmdGetRecordInfo, reply);
    Client c = Connect(clock, 500ms);
    auto start = steady_clock::now();
    auto info = c.GetRecordInfo();
    // Even malformed input must end the exchange before 1 s, given a 500 ms deadline.
    EXPECT_LT(steady_clock::now() - start, 1s);
    EXPECT_EQ(info.has_value(), valid) << i << ": " << (info ? "accepted" : info.error().text());
    accepted += info.has_value();
  }
  // At least one accepted reply shows that valid frames really are parsed.
  EXPECT_GT(accepted, 0);
}

// One simulator serves many clocks at once.
TEST_F(ClientTest, ManyClocksInParallel) {
  // Clock i gets device code 100+i and i+1 records, so every thread expects a different count.
  constexpr int kClocks = 24;
  std::vector<clocksim::Clock*> clocks;
  for (int i = 0; i < kClocks; ++i) {
    clocksim::ClockConfig cfg;
    cfg.device_code = static_cast<uint32_t>(100 + i);
    cfg.records.resize(static_cast<size_t>(i + 1));
    clocks.push_back(Add(cfg));
  }
  // -1 marks a thread that failed to dial, download or clear. Each thread writes only its own
  // slot, so no lock is needed.
  std::vector<int> got(kClocks, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClocks; ++i) {
    threads.emplace_back([&, i] {
      auto c = Dial(clocks[i]->address(), clocks[i]->config().device_code, 3s);
      if (!c) return;
      auto d = c->DownloadNewRecords();
      // got is set only after both the download and the clear succeed.
      if (d.ok() && c->ClearNewRecords(static_cast<int64_t>(d.items.size()))) got[i] = static_cast<int>(d.items.size());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClocks; ++i) {
    EXPECT_EQ(got[i], i + 1) << i;
    // The clear really reached each clock: its new-record count is zero.
    EXPECT_EQ(clocks[i]->NewCount(), 0u) << i;
  }
}

}  // namespace
}  // namespace kestrelon::anviz
