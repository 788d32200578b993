// Runs a service's loop on a thread of its own: started once, stopped with a
// grace, and the process ended without pulling the process's state out from
// under a loop that is still inside a round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrelon::daemon {

class Runner {
 public:
  // Starts loop(stop) on a new thread.
  explicit Runner(std::function<void(std::stop_token)> loop);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Joins a finished loop; a loop still running is asked to stop and left
  // behind (Exit ends the process without waiting for it).
  ~Runner();

  // Asks the loop to stop and waits up to `grace` for it to return; true when
  // it returned (it is then joined).
  bool Stop(std::chrono::nanoseconds grace);
  bool finished() const;

  // Ends the process with `status` once the caller is done with its own
  // shutdown. A finished loop lets the process end normally; while the loop
  // is still inside a round, the output is flushed and the process leaves
  // without running static destructors under the loop's feet.
  [[noreturn]] void Exit(int status);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace kestrelon::daemon
