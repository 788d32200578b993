// Runs the project's programs from tests: environment, captured output,
// signals and a bounded wait.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace kestrelon::testing {

class TempDir;

class Process {
 public:
  // Starts path with args; env entries are added to (or replace) the
  // inherited environment. stdout and stderr go to files read back by Output.
  static Process Start(const std::string& path, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env);
  Process(Process&&) noexcept;
  ~Process();

  void Signal(int sig);
  // The exit status, or nullopt when still running after the timeout
  // (a signal death gives 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stderr contains text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  int pid() const { return pid_; }

 private:
  Process() = default;
  int pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<TempDir> dir_;  // holds the captured output
  std::string out_path_, err_path_;
};

// Runs a program to its end (killed after the timeout) and returns its status.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult Run(const std::string& path, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The JSON log lines of a program's standard error; a line that is not a JSON
// object fails the test (not fatally) and is left out.
std::vector<Json> LogLines(const std::string& err);
// The "message" member of each line.
std::vector<std::string> Messages(const std::vector<Json>& lines);

// Polls cond until it holds or the timeout passes; answers its last value.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

}  // namespace kestrelon::testing
