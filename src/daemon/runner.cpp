/*
 * Runs the loop on its own thread and records its return in a shared State, so Stop can wait for
 * it with a timeout and Exit can tell whether a normal process exit is possible.
 */
#include "daemon/runner.h"

#include <cstdio>
#include <cstdlib>

namespace kestrelon::daemon {

Runner::Runner(std::function<void(std::stop_token)> loop) : state_(std::make_shared<State>()) {
  // The thread holds its own share of State, so setting done stays valid after the Runner is
  // destroyed and the thread detached.
  thread_ = std::thread([state = state_, loop = std::move(loop), token = stop_.get_token()] {
    loop(token);
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

Runner::~Runner() {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  if (finished()) {
    thread_.join();
  } else {
    // Detaching lets destruction return while the loop is still inside a round.
    thread_.detach();
  }
}

bool Runner::Stop(std::chrono::nanoseconds grace) {
  stop_.request_stop();
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, grace, [&] { return state_->done; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

bool Runner::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void Runner::Exit(int status) {
  if (finished()) {
    if (thread_.joinable()) thread_.join();
    std::exit(status);
  }
  // std::_Exit skips atexit handlers and static destructors, so buffered stdio output is flushed
  // by hand first.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kestrelon::daemon
