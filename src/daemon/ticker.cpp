#include "daemon/ticker.h"

#include <condition_variable>
#include <mutex>

namespace kestrelon::daemon {

Ticker::Ticker(Clock::duration interval, NowFn now, WaitFn wait)
    : interval_(interval), now_(std::move(now)), wait_(std::move(wait)), start_(now_()), next_(start_ + interval_) {}

bool Ticker::Wait(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (now_() < next_ && !wait_(next_, stop)) return false;
  if (stop.stop_requested()) return false;
  // This tick is taken; the ones that fell due since it are dropped, and the
  // next one is the first on the ticker's schedule after now.
  const auto now = now_();
  next_ = start_ + ((now - start_) / interval_ + 1) * interval_;
  return true;
}

bool Ticker::WaitUntil(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested() && Clock::now() < deadline) {
    cv.wait_until(lock, stop, deadline, [] { return false; });
  }
  return !stop.stop_requested();
}

}  // namespace kestrelon::daemon
