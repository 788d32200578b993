// The loops' ticker on a clock the test moves, and the loop runner on real
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "daemon/guard.h"
#include "daemon/runner.h"
#include "daemon/ticker.h"
#include "log/log.h"

namespace kestrelon::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// A clock that only moves when told, or when the ticker waits (the wait
// jumps to its deadline).
struct FakeTime {
  Clock::time_point now{};
  std::vector<Clock::duration> waits;  // how long each wait lasted
  Ticker Make(Clock::duration interval) {
    return Ticker(
        interval, [this] { return now; },
        [this](Clock::time_point deadline, std::stop_token stop) {
          if (stop.stop_requested()) return false;
          waits.push_back(deadline - now);
          now = deadline;
          return true;
        });
  }
};

TEST(Ticker, KeepsAtMostOnePendingTick) {
  // Each row: how long the round after a tick takes, and when the next round
  // starts (time since the ticker's start), with an interval of 1 s.
  struct Case {
    Clock::duration round;
    Clock::duration next_start;
  } cases[] = {
      {200ms, 2s},       // a short round waits for the next tick
      {999ms, 3s},       // just inside the interval
      {1s, 4s},          // ends exactly on the next tick: that tick is taken at once
      {2500ms, 6500ms},  // two ticks fell due (5 s and 6 s): one round at once, not two
      {0ms, 7s},         // back on the schedule of the start: 7 s, not 7.5 s
      {3s, 10s},         // ticks at 8, 9 and 10 s: one pending, taken at 10 s
      {0ms, 11s},
  };
  FakeTime t;
  Ticker ticker = t.Make(1s);
  const auto start = t.now;
  std::stop_source stop;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(t.now - start, 1s) << "the first tick falls due one interval after the start";
  for (const auto& c : cases) {
    t.now += c.round;
    ASSERT_TRUE(ticker.Wait(stop.get_token()));
    EXPECT_EQ(t.now - start, c.next_start) << "after a round of " << c.round.count();
  }
}

TEST(Ticker, StopEndsTheWait) {
  FakeTime t;
  Ticker ticker = t.Make(1s);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
  EXPECT_TRUE(t.waits.empty());

  // The real wait returns early on a stop request.
  std::stop_source real;
  Ticker slow(1h);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    real.request_stop();
  });
  const auto before = Clock::now();
  EXPECT_FALSE(slow.Wait(real.get_token()));
  EXPECT_LT(Clock::now() - before, 1h);
  stopper.join();
}

TEST(Runner, StopJoinsAFinishedLoopAndGivesUpAfterTheGrace) {
  std::atomic<int> rounds{0};
  Runner quick([&](std::stop_token stop) {
    Ticker ticker(1ms);
    while (ticker.Wait(stop)) ++rounds;
  });
  while (rounds.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(quick.Stop(5s));
  EXPECT_TRUE(quick.finished());

  // A loop stuck inside a round outlasts the grace; it is left to finish.
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    Runner stuck([release](std::stop_token) {
      while (!release->load()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(stuck.Stop(20ms));
    EXPECT_FALSE(stuck.finished());
  }
  *release = true;
}

TEST(Guard, LogsAnEscapedExceptionAndReturns) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(Guard("round failed", [] { throw std::runtime_error("scan: bad value"); }));
  EXPECT_FALSE(Guard("round failed", [] { throw 7; }));
  EXPECT_TRUE(Guard("round failed", [] {}));
  log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("error":"scan: bad value")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"round failed")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("error":"unknown exception")"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace kestrelon::daemon
