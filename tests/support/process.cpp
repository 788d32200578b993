/*
 * Runs a child program under test control and captures what it prints. Start merges the
 * environment, forks, sends the child's stdout and stderr into files in a TempDir owned by the
 * Process, and execs. Wait polls without blocking until a deadline and caches the exit status.
 * Once a status is cached, Signal and the destructor leave the pid alone, and otherwise the
 * destructor kills and reaps the child. Run chains start, bounded wait, kill and reading the
 * output. LogLines and Messages turn captured stderr into JSON records.
 */
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/text.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kestrelon::testing {

Process Process::Start(const std::string& path, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  Process p;
  p.dir_ = std::make_unique<TempDir>("ks-proc");
  p.out_path_ = *p.dir_ / "stdout";
  p.err_path_ = *p.dir_ / "stderr";
  std::map<std::string, std::string> full;
  // The inherited environment goes in first, and the caller's entries then replace it key by key.
  // The map orders entries by name, and an entry without '=' is dropped.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : full) envs.push_back(k + "=" + v);
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The child starts with an empty signal mask. execve keeps the mask, so a signal blocked in
    // the test process would otherwise stay blocked in the program and Signal could have no
    // effect.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    FILE* o = std::fopen(p.out_path_.c_str(), "w");
    FILE* e = std::fopen(p.err_path_.c_str(), "w");
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    // execve returns only on failure, and the child then exits with 127, which Wait reports. _exit
    // skips the parent's exit handlers and avoids flushing copied stdio buffers twice.
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  p.pid_ = pid;
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      status_(o.status_),
      dir_(std::move(o.dir_)),
      out_path_(std::move(o.out_path_)),
      err_path_(std::move(o.err_path_)) {
  // A pid of -1 stops the moved-from object's destructor from killing the child.
  o.pid_ = -1;
}

Process::~Process() {
  // Only a child that has not been reaped is killed. The waitpid that follows collects it so no
  // zombie is left.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // The cached status is returned, because a second waitpid on a reaped pid would fail.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after a poll, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Process::Stdout() const { return Slurp(out_path_); }
std::string Process::Stderr() const { return Slurp(err_path_); }

// Rereads the whole stderr file every 25 ms, and checks once more after the deadline.
bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Stderr().find(text) != std::string::npos;
}

RunResult Run(const std::string& path, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  Process p = Process::Start(path, args, env);
  RunResult r;
  auto st = p.Wait(timeout);
  // After a timeout the child gets SIGKILL and up to 5 s to be reaped. If it is still not reaped,
  // the status is -1.
  if (!st) {
    p.Signal(SIGKILL);
    st = p.Wait(std::chrono::seconds(5));
  }
  r.status = st.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::vector<Json> LogLines(const std::string& err) {
  std::vector<Json> out;
  for (const auto& line : Split(err, '\n')) {
    // Blank lines, such as the one after a final newline, are skipped.
    if (line.empty()) continue;
    auto j = ParseJson(line);
    EXPECT_TRUE(j && j->is_object()) << "not a JSON line: " << line;
    if (j) out.push_back(*j);
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  // A line without "message" gives "".
  for (const auto& l : lines) out.push_back(l.value("message", ""));
  return out;
}

}  // namespace kestrelon::testing
