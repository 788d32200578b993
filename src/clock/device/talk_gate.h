// A bound on the clock conversations the API holds at once. Each one keeps a
// request worker busy for up to the protocol's deadlines (10 seconds to
// connect, 10 per exchange), so a burst of probes of unreachable clocks must
// not take every worker: past the bound a request is answered at once.
#pragma once

#include <atomic>
#include <memory>

namespace kestrelon::clock {

inline constexpr char kTooManyClockTalks[] = "too many clock operations in progress; retry shortly";

class TalkGate {
 public:
  explicit TalkGate(int limit) : limit_(limit) {}

  // Held while a conversation runs.
  class Ticket {
   public:
    explicit Ticket(std::atomic<int>* in_use) : in_use_(in_use) {}
    Ticket(Ticket&& o) noexcept : in_use_(o.in_use_) { o.in_use_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (in_use_) in_use_->fetch_sub(1);
    }

   private:
    std::atomic<int>* in_use_;
  };

  // A ticket, or none when `limit` conversations are already running.
  std::unique_ptr<Ticket> TryEnter() {
    int n = in_use_.load();
    while (n < limit_) {
      if (in_use_.compare_exchange_weak(n, n + 1)) return std::make_unique<Ticket>(&in_use_);
    }
    return nullptr;
  }

 private:
  const int limit_;
  std::atomic<int> in_use_{0};
};

}  // namespace kestrelon::clock
