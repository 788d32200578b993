/*
 * Checks the poller's scheduling against simulated clocks and a test database through
 * PollerFixture. Time comes from the fixture's time_, which each poller reads as its now source,
 * so Advance and Fix move back-off deadlines without any waiting. RequestsOf counts the commands a
 * clock received, and the date-time request serves as the count of polls. Ledger, JournalEntries,
 * Device, Count and Logs read back what a poller stored and logged. The cases cover back-off
 * growth and reset, device locks held by one poller or by another pool, a lost lock session,
 * on-demand collection, parallel cycles, the Start loop, and a failed device list.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clock/device_lock.h"
#include "clockpoller/fixture.h"

namespace kestrelon::clockpoller {
namespace {

using namespace std::chrono;
using testing::At;
using testing::MakeFault;
using testing::Punches;

class ScheduleTest : public testing::PollerFixture {};

TEST_F(ScheduleTest, BacksOffFromAFailingClockUntilItRecovers) {
  // This fault has no #1 suffix, unlike the slow faults further down, and the clock keeps failing
  // on every poll until SetFaults({}) clears it.
  auto sim = AddClock("Gate");
  sim.clock->AddFault(MakeFault("error:0x05@0x38"));
  auto poller = MakePoller(60);
  auto polls = [&] { return RequestsOf(sim.clock, anviz::kCmdGetDateTime); };
  // With a 60-second interval the delay doubles with each failure: 2, 4 and 8 minutes, then a
  // 10-minute cap. The step at 1m59s and the step at 7m59s each land one second before the retry
  // time, so no poll happens and next_retry shrinks to what is left.
  struct Step {
    Nanos advance;
    size_t polls;
    int failures;
    Nanos next_retry;  // after this step, from its time
  } steps[] = {
      {Nanos(0), 1, 1, minutes(2)},
      {minutes(1) + seconds(59), 1, 1, minutes(2) - minutes(1) - seconds(59)},
      {seconds(1), 2, 2, minutes(4)},
      {minutes(4), 3, 3, minutes(8)},
      {minutes(7) + seconds(59), 3, 3, seconds(1)},  // eight minutes after the third failure
      {seconds(1), 4, 4, minutes(10)},               // at most ten minutes
      {minutes(10), 5, 5, minutes(10)},
  };
  for (const auto& s : steps) {
    time_.Advance(s.advance);
    // Now is taken before RunCycle so that next_retry is measured from the step's own time.
    const Instant now = time_.Now();
    poller->RunCycle();
    EXPECT_EQ(polls(), s.polls) << FormatDuration(s.advance);
    const auto b = poller->BackoffOf(sim.id);
    EXPECT_EQ(b.failures, s.failures);
    ASSERT_TRUE(b.retry_at.has_value());
    // Half a second of tolerance, compared as seconds in doubles.
    EXPECT_NEAR(duration<double>(*b.retry_at - now).count(), duration<double>(s.next_retry).count(), 0.5);
  }
  // One success clears the count.
  sim.clock->SetFaults({});
  // Ten minutes reaches the retry time set by the last step, so the sixth poll runs, and this time
  // it succeeds.
  time_.Advance(minutes(10));
  poller->RunCycle();
  EXPECT_EQ(polls(), 6u);
  EXPECT_EQ(poller->BackoffOf(sim.id).failures, 0);
  EXPECT_FALSE(poller->BackoffOf(sim.id).retry_at.has_value());
}

TEST_F(ScheduleTest, BackoffDoublesTheIntervalUpToTenMinutes) {
  auto sim = AddClock("Gate");
  // Refuse(sim, true) makes every poll of this clock fail until Refuse(sim, false).
  Refuse(sim, true);
  const Instant t = At("2026-03-02T15:00:00Z");
  time_.Fix(t);
  // A 15-second interval with time fixed at t makes retry_at exact: 30 s, 1, 2, 4 and 8 minutes,
  // then capped at 10 minutes.
  auto poller = MakePoller(15);
  // Collect on demand ignores the schedule but counts like a scheduled poll.
  const Nanos want[] = {seconds(30), minutes(1), minutes(2), minutes(4), minutes(8), minutes(10), minutes(10)};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_FALSE(poller->PollDevice(sim.id));
    const auto b = poller->BackoffOf(sim.id);
    EXPECT_EQ(b.failures, static_cast<int>(i + 1));
    EXPECT_EQ(b.retry_at, t + want[i]) << i;
  }
  // An interval below fifteen seconds is raised to fifteen.
  EXPECT_EQ(MakePoller(5)->interval_sec(), 15);
}

TEST_F(ScheduleTest, ABusyDeviceChangesNothingAndBacksOff) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(5);
  auto sim = AddClock("Gate", cfg);
  auto poller = MakePoller();
  {
    auto held = clock::LockDevice(*pool_, sim.id);  // as the API's collect-on-demand would
    ASSERT_TRUE(held);
    // The lock is taken through the same database the poller uses, so the poller's own lock
    // attempt is refused and it returns ErrDeviceBusy without touching the clock.
    auto st = poller->PollDevice(sim.id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), clock::ErrDeviceBusy()));
    EXPECT_EQ(st.error().text(), "device is busy; retry after the current collection finishes");
    // The busy result has already counted as one failure with a retry time, so this cycle passes
    // over the device as not due and the count stays at 1.
    poller->RunCycle();
  }
  EXPECT_TRUE(sim.clock->Requests().empty());
  const auto d = Device(sim.id);
  EXPECT_FALSE(d.LastPolledAt.has_value());
  EXPECT_EQ(d.LastError, "");
  EXPECT_EQ(Count("SELECT count(*) FROM device_poll_outages"), 0);
  EXPECT_EQ(Ledger(), 0);
  {
    // logs_ is read under log_mu_.
    std::lock_guard lock(log_mu_);
    for (const auto& line : logs_) EXPECT_NE(line["level"], "warn") << line.dump();
  }
  EXPECT_EQ(poller->BackoffOf(sim.id).failures, 1);  // the cycle found it not yet due
  EXPECT_TRUE(poller->BackoffOf(sim.id).retry_at.has_value());
}

TEST_F(ScheduleTest, TwoPollersNeverTalkToOneClockAtOnce) {
  struct Case {
    std::string name;
    bool own_pool;  // another process, or another poller of this one
  } cases[] = {{"same process", false}, {"another process", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    clocksim::ClockConfig cfg;
    cfg.records = Punches(40);
    cfg.faults = {MakeFault("slow:1500ms@0x38#1")};
    auto sim = AddClock("Gate", cfg);
    auto first = MakePoller();
    // Its own pool puts the second poller's lock on other connections, as a separate process
    // would; otherwise both pollers share pool_.
    auto other_pool = c.own_pool ? kestrelon::testing::OpenPool(*url_) : pool_;
    // another poller, its own tables, its own writer
    auto second = std::make_unique<Poller>(other_pool, clock::Service(other_pool, *Zone::Load("America/Jamaica")),
                                           Journal(), 60, Options{.clock_timeout = seconds(3), .now = time_.Source()});
    auto running = std::async(std::launch::async, [&] { return first->PollDevice(sim.id); });
    while (sim.clock->Requests().empty()) std::this_thread::sleep_for(milliseconds(5));
    // Once the clock has seen a request, the first poller holds the lock and is stuck in the
    // 1.5-second slow reply, so the second poller is refused.
    auto st = second->PollDevice(sim.id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), clock::ErrDeviceBusy()));
    EXPECT_TRUE(running.get());
    // A single date-time request shows the refused poller never reached the clock.
    EXPECT_EQ(RequestsOf(sim.clock, anviz::kCmdGetDateTime), 1u);
    EXPECT_EQ(Ledger(), 40);
    EXPECT_EQ(JournalEntries(), 40u);
    // Once free, the second poller polls and finds nothing new.
    EXPECT_TRUE(second->PollDevice(sim.id));
    EXPECT_EQ(Ledger(), 40);
    // Only the pool opened for this case is closed; pool_ belongs to the fixture.
    if (c.own_pool) other_pool->Close();
  }
}

TEST_F(ScheduleTest, ALockSessionLostWhileIdleCostsNoPoll) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(3);
  auto sim = AddClock("Gate", cfg);
  // One lasting session, named so that it can be found and killed.
  std::string conninfo = pool_->conninfo();
  // The application name is added as a query parameter, with ? or & depending on whether the
  // conninfo already has one.
  conninfo += (conninfo.find('?') == std::string::npos ? "?" : "&") + std::string("application_name=lock_session");
  Poller poller(
      pool_, *svc_, Journal(), 60,
      Options{
          .clock_timeout = seconds(3), .now = time_.Source(), .device_locks = clock::LockSessions::Make(conninfo, 1)});
  // The first poll opens the single lock session, which stays open after the poll.
  ASSERT_TRUE(poller.PollDevice(sim.id));
  ASSERT_EQ(Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lock_session' AND datname = "
                  "current_database()"),
            1);

  // A database restart or an administrator ends the idle session: the next
  // poll takes its lock on a new one and succeeds.
  ASSERT_TRUE(
      pool_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'lock_session' AND "
                  "datname = current_database()"));
  // Waits up to 50 × 20 ms for the terminated backend to leave pg_stat_activity.
  for (int i = 0; i < 50 && Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lock_session' AND "
                                  "datname = current_database()") > 0;
       ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Two more records, so a successful poll brings the ledger from 3 to 5.
  sim.clock->AddRecords(Punches(2, 501));
  auto st = poller.PollDevice(sim.id);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(Ledger(), 5);
  // The lost session did not count as a failed poll, and exactly one session is open again, the
  // replacement.
  EXPECT_EQ(poller.BackoffOf(sim.id).failures, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lock_session' AND datname = "
                  "current_database()"),
            1);
}

TEST_F(ScheduleTest, CollectOnDemandChecksTheDevice) {
  auto sim = AddClock("Gate");
  auto idle = kestrelon::testing::InsertDevice(*pool_, {.name = "Spare", .active = false});
  auto poller = MakePoller();
  // A well-formed UUID with no device row gives ErrNotFound; an inactive device is refused with
  // its own text.
  auto unknown = poller->PollDevice("6f1a2b3c-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), clock::ErrNotFound()));
  EXPECT_EQ(unknown.error().text(), "device not found");
  auto inactive = poller->PollDevice(idle);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().text(), "device is inactive");

  // A device in back-off is collected at once.
  Refuse(sim, true);
  poller->RunCycle();
  ASSERT_EQ(poller->BackoffOf(sim.id).failures, 1);
  Refuse(sim, false);
  // On-demand collection ignores the retry time left by the failed cycle, and its success clears
  // the failure count.
  EXPECT_TRUE(poller->PollDevice(sim.id));
  EXPECT_EQ(poller->BackoffOf(sim.id).failures, 0);
}

TEST_F(ScheduleTest, ACyclePollsDueClocksInParallelAndSkipsInactiveOnes) {
  std::vector<testing::PollerFixture::Sim> sims;
  for (int i = 0; i < 6; ++i) {
    clocksim::ClockConfig cfg;
    cfg.device_code = static_cast<uint32_t>(10 + i);
    cfg.records = Punches(3, 1000 * (i + 1));
    // Without #1 every date-time request is slow, so each poll takes about a second.
    cfg.faults = {MakeFault("slow:1s@0x38")};
    sims.push_back(AddClock("Clock " + std::to_string(i), cfg));
  }
  ASSERT_TRUE(pool_->Exec("UPDATE devices SET is_active = false WHERE id = $1", sims[5].id));
  auto poller = MakePoller();
  const auto start = steady_clock::now();
  poller->RunCycle();
  const auto took = steady_clock::now() - start;
  // Five active clocks of one second each would take at least five seconds one after another, so
  // finishing under four shows they ran in parallel.
  EXPECT_LT(took, seconds(4)) << "five one-second clocks in parallel";
  // Five active clocks with three punches each; the inactive sixth got no request at all.
  EXPECT_EQ(Ledger(), 15);
  EXPECT_TRUE(sims[5].clock->Requests().empty());
}

TEST_F(ScheduleTest, TheLoopRunsACycleAtOnceAndStopsWhenAsked) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(2);
  auto sim = AddClock("Gate", cfg);
  auto poller = MakePoller(15);
  std::stop_source stop;
  // Start runs until the stop token fires. The test waits only for the two punches, so the first
  // cycle must run at once rather than after the 15-second interval.
  std::thread loop([&] { poller->Start(stop.get_token()); });
  while (Ledger() < 2) std::this_thread::sleep_for(milliseconds(20));
  stop.request_stop();
  loop.join();
  auto started = Logs("Starting Anviz Clock Poller daemon");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["interval_sec"], 15);
  EXPECT_EQ(Logs("Stopping Clock Poller daemon").size(), 1u);
}

TEST_F(ScheduleTest, AFailedListEndsTheCycle) {
  // Renaming the table makes the device list query fail, and the table is restored right after the
  // cycle.
  ASSERT_TRUE(pool_->Exec("ALTER TABLE devices RENAME TO devices_away"));
  MakePoller()->RunCycle();
  ASSERT_TRUE(pool_->Exec("ALTER TABLE devices_away RENAME TO devices"));
  auto failed = Logs("Failed to list devices for polling");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_TRUE(failed[0].contains("error"));
}

}  // namespace
}  // namespace kestrelon::clockpoller
