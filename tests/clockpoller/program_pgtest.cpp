// The poller program: start-up refusals, shutdown, two processes on one
// clock, and a poller killed between its journal and the acknowledgement.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "clockpoller/fixture.h"
#include "common/text.h"
#include "support/process.h"

namespace kestrelon::clockpoller {
namespace {

using namespace std::chrono;
using kestrelon::testing::LogLines;
using kestrelon::testing::Messages;
using kestrelon::testing::Process;
using kestrelon::testing::WaitFor;
using testing::MakeFault;
using testing::Punches;

class PollerProgram : public testing::PollerFixture {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("poller_program")); }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"DATABASE_URL", *url_},     {"JOURNAL_DIR", journal_dir_}, {"SITE_TIMEZONE", "America/Jamaica"},
        {"POLL_INTERVAL_SEC", "15"}, {"ENV", "development"},        {"SESSION_SECRET", ""}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  static std::string Program() { return kestrelon::testing::BinaryDir() + "/cmd/poller/poller"; }
  // Stops a running poller with SIGTERM and checks its orderly shutdown.
  void Stop(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(seconds(10));
    ASSERT_EQ(status, std::optional<int>(0)) << p.Stderr();
    auto msgs = Messages(LogLines(p.Stderr()));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Poller stopped gracefully");
    // The loop says it stops somewhere in between.
    auto shutting = std::find(msgs.begin(), msgs.end(), "Shutting down clock poller...");
    ASSERT_NE(shutting, msgs.end());
    EXPECT_NE(std::find(shutting, msgs.end(), "Stopping Clock Poller daemon"), msgs.end());
  }
};

TEST_F(PollerProgram, StartUpRefusals) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string fatal;
  } cases[] = {
      {{{"ENV", "production"}, {"SESSION_SECRET", "s"}, {"JOURNAL_DIR", ""}},
       "JOURNAL_DIR must be set in production: punches must be journaled before clocks are acknowledged"},
      {{{"ENV", "production"}, {"SESSION_SECRET", "s"}, {"JOURNAL_DIR", "  \t "}},
       "JOURNAL_DIR must be set in production: punches must be journaled before clocks are acknowledged"},
      {{{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/none?sslmode=disable"}}, "Database connection failed"},
      {{{"SITE_TIMEZONE", "Mars/Olympus_Mons"}}, "Invalid SITE_TIMEZONE"},
  };
  for (const auto& c : cases) {
    auto r = kestrelon::testing::Run(Program(), {}, Env(c.env), seconds(30));
    EXPECT_EQ(r.status, 1) << c.fatal << "\n" << r.err;
    auto lines = LogLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines.front()["message"], "Starting Brindlemar Kestrelon Anviz Clock Poller");
    EXPECT_TRUE(lines.front()["time"].is_number_integer());
    EXPECT_EQ(lines.back()["level"], "fatal");
    EXPECT_EQ(lines.back()["message"], c.fatal);
    if (c.fatal == "Invalid SITE_TIMEZONE") {
      EXPECT_EQ(lines.back()["timezone"], "Mars/Olympus_Mons");
    }
  }
}

TEST_F(PollerProgram, RunsWithoutAJournalOutsideProductionAndStopsOnSignal) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(3);
  auto sim = AddClock("Gate", cfg, SystemNow);
  // "Production" with a capital letter is not production.
  auto p = Process::Start(Program(), {}, Env({{"ENV", "Production"}, {"JOURNAL_DIR", " "}}));
  ASSERT_TRUE(WaitFor([&] { return Ledger() == 3; })) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("Punches collected", seconds(5)));
  Stop(p);
  auto msgs = Messages(LogLines(p.Stderr()));
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "JOURNAL_DIR not set: raw punch journal disabled (development only)"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Starting Anviz Clock Poller daemon"), msgs.end());
  EXPECT_FALSE(std::filesystem::exists(journal_dir_));
  EXPECT_EQ(sim.clock->NewCount(), 0u);
}

TEST_F(PollerProgram, TwoProcessesNeverTalkToOneClockAtOnce) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(20);
  cfg.faults = {MakeFault("slow:6s@0x38#1")};
  auto sim = AddClock("Gate", cfg, SystemNow);
  auto first = Process::Start(Program(), {}, Env());
  // The first poller holds the clock (its clock-time reply is slow) ...
  ASSERT_TRUE(WaitFor([&] { return RequestsOf(sim.clock, anviz::kCmdGetDateTime) == 1; })) << first.Stderr();
  // ... while the second one starts and runs its first cycle.
  auto second = Process::Start(Program(), {}, Env());
  ASSERT_TRUE(second.WaitForStderr("Starting Anviz Clock Poller daemon", seconds(10)));
  ASSERT_TRUE(WaitFor([&] { return first.Stderr().find("Punches collected") != std::string::npos; }));
  std::this_thread::sleep_for(milliseconds(500));
  Stop(first);
  Stop(second);
  // The second poller found the device busy: it never talked to the clock,
  // logged nothing about it and stored nothing.
  EXPECT_EQ(RequestsOf(sim.clock, anviz::kCmdGetDateTime), 1u);
  EXPECT_EQ(second.Stderr().find("\"clock\""), std::string::npos) << second.Stderr();
  EXPECT_EQ(Ledger(), 20);
  EXPECT_EQ(JournalEntries(), 20u);
  EXPECT_EQ(sim.clock->NewCount(), 0u);
  EXPECT_TRUE(Device(sim.id).LastError.empty());
}

// Kills the poller at a point between its journal append and the clock's
// acknowledgement, then lets a new poller finish: every punch ends up in
// the ledger exactly once and the clock is cleared.
TEST_F(PollerProgram, KilledBetweenJournalAndAcknowledgementLosesAndDoublesNothing) {
  enum class Point { kDuringLedger, kAwaitingAck };
  for (Point point : {Point::kDuringLedger, Point::kAwaitingAck}) {
    SCOPED_TRACE(point == Point::kDuringLedger ? "during the ledger inserts" : "awaiting the acknowledgement");
    Reset();
    clocksim::ClockConfig cfg;
    cfg.records = Punches(10);
    if (point == Point::kAwaitingAck) cfg.faults = {MakeFault("slow:60s@0x4e#1")};
    auto sim = AddClock("Gate", cfg, SystemNow);
    if (point == Point::kDuringLedger) {
      // The last punch's insert hangs: nine are stored, the tenth is in flight.
      ASSERT_TRUE(pool_->Exec(R"sql(
        CREATE OR REPLACE FUNCTION hold_110() RETURNS trigger LANGUAGE plpgsql AS
        $$ BEGIN IF NEW.clock_user_code = '110' THEN PERFORM pg_sleep(60); END IF; RETURN NEW; END $$)sql"));
      ASSERT_TRUE(
          pool_->Exec("CREATE TRIGGER hold_110 BEFORE INSERT ON clock_raw_punches "
                      "FOR EACH ROW EXECUTE FUNCTION hold_110()"));
    }
    auto victim = Process::Start(Program(), {}, Env());
    if (point == Point::kDuringLedger) {
      ASSERT_TRUE(WaitFor([&] { return Ledger() == 9; })) << victim.Stderr();
      std::this_thread::sleep_for(milliseconds(200));
    } else {
      ASSERT_TRUE(WaitFor([&] { return RequestsOf(sim.clock, anviz::kCmdClearNewRecords) == 1; })) << victim.Stderr();
    }
    EXPECT_EQ(JournalEntries(), 10u) << "the journal is complete before any punch is stored";
    victim.Signal(SIGKILL);
    ASSERT_EQ(victim.Wait(seconds(5)), std::optional<int>(128 + SIGKILL));

    if (point == Point::kDuringLedger) {
      ASSERT_TRUE(
          pool_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep' "
                      "AND datname = current_database()"));
      ASSERT_TRUE(WaitFor([&] { return pool_->Exec("DROP TRIGGER hold_110 ON clock_raw_punches").has_value(); }));
      EXPECT_EQ(Ledger(), 9);
      EXPECT_EQ(sim.clock->NewCount(), 10u) << "nothing was acknowledged";
    }
    const auto before = Device(sim.id).LastSuccessfulPollAt;
    EXPECT_FALSE(before.has_value());

    // A new poller takes over once the dead one's lock session is gone.
    auto next = Process::Start(Program(), {}, Env());
    ASSERT_TRUE(WaitFor([&] { return Device(sim.id).LastSuccessfulPollAt.has_value(); })) << next.Stderr();
    Stop(next);
    EXPECT_EQ(Ledger(), 10);
    EXPECT_EQ(Count("SELECT count(DISTINCT raw_hash) FROM clock_raw_punches"), 10);
    EXPECT_EQ(sim.clock->NewCount(), 0u);
    if (point == Point::kDuringLedger) {
      EXPECT_NE(next.Stderr().find(R"("downloaded":10,"new":1)"), std::string::npos) << next.Stderr();
      EXPECT_EQ(JournalEntries(), 20u);
    } else {
      EXPECT_EQ(next.Stderr().find("Punches collected"), std::string::npos) << "the clock had cleared them";
      EXPECT_EQ(JournalEntries(), 10u);
    }
    // The journal holds everything, and a replay finds nothing missing.
    auto replay = kestrelon::testing::Run(kestrelon::testing::BinaryDir() + "/cmd/replay/replay", {}, Env());
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.out, "Replayed journal: 0 new raw punches; worker will compile them.\n");
  }
}

}  // namespace
}  // namespace kestrelon::clockpoller
