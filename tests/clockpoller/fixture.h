// Database, simulated clocks, a movable time and captured log lines for the
// poller tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "clock/store.h"
#include "clockpoller/poller.h"
#include "clocksim/sim.h"
#include "common/json.h"
#include "journal/journal.h"
#include "log/log.h"
#include "support/pg.h"
#include "support/seed.h"
#include "support/temp_dir.h"

namespace kestrelon::clockpoller::testing {

using kestrelon::testing::At;

// The time seen by the poller and the simulated clocks alike: the system time
// moved by a skew, or a fixed instant.
class TestTime {
 public:
  // A fixed instant overrides any skew. After Fix, Advance still adds to the skew, but Now ignores
  // it. Example: after Advance(2s), Now is the system time plus 2 s; after Fix(T), Now is T
  // whatever the skew.
  Instant Now() const {
    if (fixed_) return Instant(Nanos(fixed_ns_.load()));
    return SystemNow() + Nanos(skew_ns_.load());
  }
  void Advance(Nanos d) { skew_ns_ += d.count(); }
  // Nothing ever clears fixed_, so once a test calls Fix it stays on fixed time. The instant is
  // stored before the flag, so a reader that already sees the flag set loads the new instant.
  void Fix(Instant t) {
    fixed_ns_ = t.time_since_epoch().count();
    fixed_ = true;
  }
  // The callable captures this, so it must not be called once the fixture is destroyed. It feeds
  // both the poller and every clock added without its own clock_now.
  TimeSource Source() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> skew_ns_{0};
  std::atomic<bool> fixed_{false};
  std::atomic<int64_t> fixed_ns_{0};
};

// N punches of users 101.., one a minute from 08:00 on 2024-06-01 (clock wall time).
inline std::vector<anviz::Record> Punches(int n, uint64_t first_user = 101) {
  // Example: i = 1 gives user 102 at 08:01 clock wall time, Backup 1 and Type 1. Backup cycles 0,
  // 1, 2 and Type alternates 0, 1.
  std::vector<anviz::Record> out;
  for (int i = 0; i < n; ++i) {
    anviz::Record r;
    r.UserCode = first_user + static_cast<uint64_t>(i);
    r.PunchedAt = At("2024-06-01T08:00:00Z") + std::chrono::minutes(i);
    r.Backup = static_cast<uint8_t>(i % 3);
    r.Type = static_cast<uint8_t>(i % 2);
    out.push_back(r);
  }
  return out;
}

// A spec that fails to parse is reported as a test failure that names the spec.
inline clocksim::Fault MakeFault(std::string_view spec) {
  auto f = clocksim::Fault::Parse(spec);
  EXPECT_TRUE(f.has_value()) << spec;
  return *f;
}

class PollerFixture : public ::testing::Test {
 protected:
  // The database is created once for the suite. Each test opens its own pool to it, and SetUp
  // empties the tables.
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("clockpoller")); }

  void SetUp() override {
    pool_ = kestrelon::testing::OpenPool(*url_);
    // The tables are emptied before the service is built, so every test starts with no devices,
    // ledger rows, outages or inventory.
    ResetTables();
    svc_ = std::make_unique<clock::Service>(pool_, *Zone::Load("America/Jamaica"));
    // Each log line is parsed as JSON, and lines that do not parse are dropped. logs_ is shared
    // with Logs and Reset, so all three take log_mu_.
    log::SetSink([this](std::string_view line) {
      auto j = ParseJson(line);
      std::lock_guard lock(log_mu_);
      if (j) logs_.push_back(*j);
    });
  }
  void TearDown() override {
    // The sink is detached before the fixture's members go away, so no later line lands in logs_.
    // The clocks are stopped before the pool is closed.
    if (dead_fd_ >= 0) ::close(dead_fd_);
    log::SetSink(nullptr);
    server_.Stop();
    pool_->Close();
  }

  // Pairs the simulated clock returned by server_ with the id of its devices row, which is what
  // the queries and Device look up.
  struct Sim {
    clocksim::Clock* clock;
    std::string id;
  };
  // A simulated clock in the site zone, registered as an active device.
  // clock_now: the clock's own time when it is not the shared test time.
  Sim AddClock(const std::string& name, clocksim::ClockConfig cfg = {}, TimeSource clock_now = nullptr) {
    // The zone is always overwritten with the site zone, so any zone set in cfg is ignored. The
    // devices row takes the clock's listening port and its configured device code.
    cfg.zone = "America/Jamaica";
    cfg.now = clock_now ? clock_now : time_.Source();
    auto clock = server_.Add(std::move(cfg));
    EXPECT_TRUE(clock.has_value());
    const std::string id = kestrelon::testing::InsertDevice(
        *pool_,
        {.name = name, .port = (*clock)->port(), .device_code = static_cast<int>((*clock)->config().device_code)});
    return {*clock, id};
  }
  // Points the device at a port that refuses connections (a bound socket
  // that does not listen), or back at its simulated clock.
  void Refuse(const Sim& sim, bool refuse) {
    // Created once per test and then reused. Binding loopback with port 0 lets the kernel choose a
    // free port, which getsockname reads back. Because listen is never called, connecting to that
    // port is refused.
    if (dead_fd_ < 0) {
      dead_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(dead_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(dead_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      dead_port_ = ntohs(a.sin_port);
    }
    // Only tcp_port changes; passing false restores the clock's own port. A failing ASSERT here
    // returns from this helper, not from the calling test.
    ASSERT_TRUE(pool_->Exec("UPDATE devices SET tcp_port = $2 WHERE id = $1", sim.id,
                            refuse ? static_cast<int>(dead_port_) : static_cast<int>(sim.clock->port())));
  }
  // Reads the device through the service's List. An unknown id is a test failure and yields a
  // default Device.
  models::Device Device(const std::string& id) {
    auto list = svc_->List();
    EXPECT_TRUE(list.has_value());
    for (const auto& d : *list)
      if (d.ID == id) return d;
    ADD_FAILURE() << "no device " << id;
    return {};
  }
  std::shared_ptr<journal::Writer> Journal() { return std::make_shared<journal::Writer>(journal_dir_); }
  std::unique_ptr<Poller> MakePoller(int interval_sec = 60, std::shared_ptr<journal::Writer> writer = nullptr,
                                     bool with_journal = true) {
    // A null writer gets a fresh journal on journal_dir_ unless with_journal is false, in which
    // case the poller has no journal. Every poller uses a 3 s clock timeout and the shared test
    // time.
    if (with_journal && !writer) writer = Journal();
    return std::make_unique<Poller>(pool_, *svc_, writer, interval_sec,
                                    Options{.clock_timeout = std::chrono::seconds(3), .now = time_.Source()});
  }
  std::vector<Json> Logs(std::string_view message) {
    std::lock_guard lock(log_mu_);
    std::vector<Json> out;
    // Only an exact match on the message field counts.
    for (const auto& j : logs_)
      if (j.value("message", "") == message) out.push_back(j);
    return out;
  }
  // Back to an empty ledger, device list and journal.
  void Reset() {
    // Clocks already added to server_ keep running, so looping tests add a fresh clock for each
    // case.
    ResetTables();
    std::filesystem::remove_all(journal_dir_);
    std::lock_guard lock(log_mu_);
    logs_.clear();
  }
  void ResetTables() {
    kestrelon::testing::ResetTables(*pool_, {"devices", "clock_raw_punches", "clock_raw_punch_state",
                                             "device_poll_outages", "device_user_inventory"});
  }
  int64_t Count(const std::string& sql) { return kestrelon::testing::CountRows(*pool_, sql); }
  int64_t Ledger() { return Count("SELECT count(*) FROM clock_raw_punches"); }
  size_t JournalEntries() {
    // Reading from the epoch returns every entry the journal holds.
    auto r = journal::Read(journal_dir_, At("1970-01-01T00:00:00Z"));
    EXPECT_FALSE(r.error.has_value());
    return r.entries.size();
  }
  size_t RequestsOf(clocksim::Clock* c, uint8_t command) {
    size_t n = 0;
    // Counts only the requests for the given command in the clock's request log.
    for (const auto& r : c->Requests()) n += r.command == command;
    return n;
  }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<clock::Service> svc_;
  TestTime time_;
  clocksim::Server server_;
  kestrelon::testing::TempDir tmp_;
  // tmp_ is declared earlier and so is constructed first, which gives a valid base for this path.
  std::string journal_dir_ = tmp_ / "journal";
  std::mutex log_mu_;
  std::vector<Json> logs_;
  // Stays -1 until Refuse first opens the refusing socket; TearDown closes it only then.
  int dead_fd_ = -1;
  uint16_t dead_port_ = 0;
};
inline std::string* PollerFixture::url_ = nullptr;

}  // namespace kestrelon::clockpoller::testing
