// The ticker of the service loops. Ticks fall due every interval after the
// ticker's start; the ticker keeps at most one pending tick: a round that
// outlasts the interval is followed at once by the next round, and the other
// ticks that fell due meanwhile are dropped (never a burst, rounds never
// overlap).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace kestrelon::daemon {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits until the deadline or until stop is requested; false when stop was
  // requested. Replaceable (with `now`) so tests can drive time.
  using WaitFn = std::function<bool(Clock::time_point deadline, std::stop_token stop)>;
  using NowFn = std::function<Clock::time_point()>;

  // The first tick falls due one interval after construction.
  explicit Ticker(Clock::duration interval, NowFn now = Clock::now, WaitFn wait = WaitUntil);

  // Blocks until a tick is due (at once when one is pending) and takes it;
  // false, without waiting further, once stop is requested.
  bool Wait(std::stop_token stop);

  // The real wait: a condition variable woken by the stop request.
  static bool WaitUntil(Clock::time_point deadline, std::stop_token stop);

 private:
  Clock::duration interval_;
  NowFn now_;
  WaitFn wait_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace kestrelon::daemon
