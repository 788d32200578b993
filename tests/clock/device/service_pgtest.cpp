// The device service against simulated clocks with short deadlines: a clock
// that does not answer is given up within the protocol's deadline, the bound
// on conversations held at once, and collection on demand against a poll of
// the same clock by the poller program.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clock/device/service.h"
#include "clock/device_lock.h"
#include "clockpoller/poller.h"
#include "clocksim/sim.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::clock {
namespace {

using namespace std::chrono;
using kestrelon::testing::At;
using kestrelon::testing::MustExec;

// Both the simulated clocks and the zone loaded for the service and the poller use this site, so
// clock time and service time agree.
constexpr char kSite[] = "America/Jamaica";
// Timing checks allow this deadline plus 700 ms of slack per clock exchange the service may wait
// on.
constexpr auto kDeadline = seconds(1);

// A spec that fails to parse records a non-fatal failure and yields a default Fault, so the
// remaining cases still run.
clocksim::Fault MakeFault(std::string_view spec) {
  auto f = clocksim::Fault::Parse(spec);
  EXPECT_TRUE(f.has_value()) << spec;
  return f.value_or(clocksim::Fault{});
}

class DeviceServiceTest : public ::testing::Test {
 protected:
  // One database serves the whole suite; its URL lives in a static pointer created here and read
  // by every SetUp.
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("clock_device_service")); }
  void SetUp() override {
    pool_ = kestrelon::testing::OpenPool(*url_);
    // Each test starts with empty device and audit tables; CASCADE also clears the rows that
    // reference them.
    MustExec(*pool_, "TRUNCATE devices, audit_events CASCADE");
  }
  void TearDown() override {
    // The simulated clocks are stopped before the pool closes.
    server_.Stop();
    pool_->Close();
  }

  std::shared_ptr<clockpoller::Poller> MakePoller() {
    return std::make_shared<clockpoller::Poller>(pool_, Service(pool_, *Zone::Load(kSite)), nullptr, 60,
                                                 clockpoller::Options{.clock_timeout = kDeadline});
  }
  // Eight conversations at once by default; the gate test passes 1 so that a single slow probe
  // fills it.
  DeviceService MakeService(std::shared_ptr<clockpoller::Poller> poller, int max_talks = 8) {
    return DeviceService(pool_, *Zone::Load(kSite), std::move(poller),
                         DeviceService::Options{.clock_timeout = kDeadline, .max_clock_talks = max_talks});
  }

  struct Sim {
    clocksim::Clock* clock;
    std::string id;
  };
  // registered_code: the device code the device row names (the clock's own
  // code unless given).
  Sim AddClock(const std::string& name, clocksim::ClockConfig cfg = {}, int registered_code = 0) {
    cfg.zone = kSite;
    cfg.device_code = 7;
    auto clock = server_.Add(std::move(cfg));
    EXPECT_TRUE(clock.has_value());
    // The insert returns the new row's id as text; [0][0] takes the only row's only column.
    const std::string id = MustExec(*pool_,
                                    "INSERT INTO devices (name, ip_address, tcp_port, device_code, is_active) "
                                    "VALUES ($1, '127.0.0.1', $2, $3, true) RETURNING id::text",
                                    name, static_cast<int>((*clock)->port()), registered_code ? registered_code : 7)[0][0]
                               .c_str();
    return {*clock, id};
  }

  static inline std::string* url_ = nullptr;
  std::shared_ptr<db::Pool> pool_;
  clocksim::Server server_;
};

TEST_F(DeviceServiceTest, AClockThatDoesNotAnswerIsGivenUpWithinTheDeadline) {
  struct Case {
    std::string name;
    std::string fault;
    int registered_code;
  } cases[] = {
      {"mute", "mute", 0},
      // A clock ignores frames addressed to another device code.
      {"wrong device code", "", 8},
      {"slower than the deadline", "slow:3s@0x3c", 0},
  };
  // No poller is given; Probe and SyncTime are expected to work without one.
  auto svc = MakeService(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clocksim::ClockConfig cfg;
    if (!c.fault.empty()) cfg.faults = {MakeFault(c.fault)};
    auto sim = AddClock(c.name, cfg, c.registered_code);

    auto start = steady_clock::now();
    auto probe = svc.Probe(sim.id);
    auto took = steady_clock::now() - start;
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_FALSE(probe->Success);
    // The slow case fails only at the record-count step, so its clock-time read is expected to
    // have answered in time.
    EXPECT_TRUE(probe->ErrorMessage.starts_with(c.name == "slower than the deadline" ? "unable to read record counts: "
                                                                                     : "unable to read clock time: "))
        << probe->ErrorMessage;
    EXPECT_LT(took, kDeadline + milliseconds(700));

    start = steady_clock::now();
    auto sync = svc.SyncTime(models::Actor{}, sim.id);
    took = steady_clock::now() - start;
    ASSERT_TRUE(sync) << sync.error().text();
    // Only the slow clock lets time synchronisation succeed, since that path stops before the
    // slowed counter read.
    EXPECT_EQ(sync->Success, c.name == "slower than the deadline") << "time synchronisation reads no counters";
    // Synchronisation may wait on the clock twice, so it gets two deadlines plus slack.
    EXPECT_LT(took, 2 * kDeadline + milliseconds(700));
  }
}

TEST_F(DeviceServiceTest, ConversationsHeldAtOnceAreBounded) {
  clocksim::ClockConfig slow;
  slow.faults = {MakeFault("slow:400ms")};
  auto busy = AddClock("Slow", slow);
  auto other = AddClock("Other");
  // A limit of 1 means the probe of the slow clock holds the only ticket.
  auto svc = MakeService(MakePoller(), 1);

  std::thread t([&] {
    auto p = svc.Probe(busy.id);
    EXPECT_TRUE(p && p->Success);
  });
  while (busy.clock->Requests().empty()) std::this_thread::sleep_for(milliseconds(10));

  const auto start = steady_clock::now();
  auto p = svc.Probe(other.id);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Success);
  // Probe reports the refusal as an unsuccessful result, whereas SyncTime and CollectNow below
  // return it as an error.
  EXPECT_EQ(p->ErrorMessage, kTooManyClockTalks);
  auto s = svc.SyncTime(models::Actor{}, other.id);
  EXPECT_TRUE(!s && Is(s.error(), ErrTooManyClockTalks()));
  auto c = svc.CollectNow(other.id);
  EXPECT_TRUE(!c && Is(c.error(), ErrTooManyClockTalks()));
  // 300 ms is below the 400 ms slow fault, so the refusal did not wait for the ticket to free.
  EXPECT_LT(steady_clock::now() - start, milliseconds(300)) << "answered at once";
  EXPECT_TRUE(other.clock->Requests().empty());
  auto row = MustExec(*pool_, "SELECT last_polled_at IS NULL FROM devices WHERE id = $1", other.id);
  EXPECT_TRUE(row[0][0].as<bool>()) << "a refusal of the gate is not a clock failure";
  t.join();

  // Once the background probe has finished, its ticket is back and the second clock can be probed.
  p = svc.Probe(other.id);
  EXPECT_TRUE(p && p->Success) << "the ticket is given back";
}

TEST_F(DeviceServiceTest, CollectWhileThePollerProgramPollsTheClock) {
  clocksim::ClockConfig cfg;
  // Thirty records: ids 100 to 129, one minute apart from 08:00, with the last field alternating 0
  // and 1.
  for (int i = 0; i < 30; ++i) {
    cfg.records.push_back(anviz::Record{static_cast<uint64_t>(100 + i), At("2024-06-01T08:00:00Z") + minutes(i), 0,
                                        static_cast<uint8_t>(i % 2)});
  }
  cfg.faults = {MakeFault("slow:300ms@0x40")};
  auto sim = AddClock("Gate", cfg);
  // The service's own poller is kept so its back-off can be inspected after the refusal.
  auto embedded = MakePoller();
  auto svc = MakeService(embedded);
  auto program = MakePoller();  // the poller program: its own tables, the same lock

  std::thread poll([&] {
    auto d = svc.GetDevice(sim.id);
    ASSERT_TRUE(d);
    EXPECT_TRUE(program->PollClock(*d));
  });
  while (sim.clock->Requests().empty()) std::this_thread::sleep_for(milliseconds(5));

  const auto start = steady_clock::now();
  auto st = svc.CollectNow(sim.id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeviceBusy())) << st.error().text();
  EXPECT_LT(steady_clock::now() - start, milliseconds(250)) << "refused at once, not after the poll";
  // The refusal counts as one failure in the embedded poller's back-off.
  EXPECT_EQ(embedded->BackoffOf(sim.id).failures, 1) << "a busy clock counts for back-off";
  poll.join();

  // One conversation only: the poller's (one clock-time read, one clear).
  size_t time_reads = 0, clears = 0;
  // Each request is tallied by command; a true comparison adds 1.
  for (const auto& r : sim.clock->Requests()) {
    time_reads += r.command == anviz::kCmdGetDateTime;
    clears += r.command == anviz::kCmdClearNewRecords;
  }
  EXPECT_EQ(time_reads, 1u);
  EXPECT_EQ(clears, 1u);
  auto busy_row = MustExec(*pool_, "SELECT count(*) FROM device_poll_outages");
  // A busy clock is not treated as an outage.
  EXPECT_EQ(busy_row[0][0].as<int64_t>(), 0) << "a busy clock opens no outage";

  // With the lock free, collection succeeds, clears the back-off, and the table is expected to
  // hold all thirty punches.
  EXPECT_TRUE(svc.CollectNow(sim.id)) << "free again";
  EXPECT_EQ(embedded->BackoffOf(sim.id).failures, 0);
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM clock_raw_punches")[0][0].as<int64_t>(), 30);
}

TEST_F(DeviceServiceTest, WithoutAPoller) {
  auto sim = AddClock("Gate");
  auto st = MakeService(nullptr).CollectNow(sim.id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrPollerNotConfigured()));
  // The missing poller is reported before any request reaches the clock.
  EXPECT_TRUE(sim.clock->Requests().empty());
}

}  // namespace
}  // namespace kestrelon::clock
