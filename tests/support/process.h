// Runs the project's programs from tests: environment, captured output,
// signals and a bounded wait.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::testing {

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

}  // namespace kestrelon::testing
