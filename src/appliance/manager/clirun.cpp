/*
 * Runs the CLI as a child process and turns its end into a text or a failure. RunCLI spawns the
 * program in its own process group with stdout and stderr joined on one pipe, writes the optional
 * input line, then reads until end of file, a short drain after exit, or the deadline, which kills
 * the group. It then reaps the child, replaces invalid UTF-8 with "?" and trims. On failure,
 * Failure condenses the output into a summary with CLISummary, falling back to the process error
 * text.
 */
#include "appliance/manager/clirun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.h"

// The process environment, copied by Environment for the child.
extern char** environ;

namespace kestrelon::appliance::manager {

namespace {

constexpr std::string_view kActorVariable = "BRINDLEMAR_ACTOR";
constexpr std::string_view kSummaryPrefix = "brindlemar: ";
// After the child has exited, how long a descendant that still holds the
// output pipe may keep the read going.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

std::string SysError(int err) {
  std::string s = std::strerror(err);
  // Lowercases the first letter so the text reads naturally after a prefix such as "pipe: ".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ExitText(int status) {
  // Exit code 1 gives "exit status 1"; death by a signal gives "signal: " and the signal's
  // lowercased description.
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    return "signal: " + AsciiLower(name);
  }
  return "exit status unknown";
}

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  // Lead bytes C0, C1 and F5 to FF are never valid, so they fall to the final branch and return 0.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong 3- and 4-byte forms, code points above U+10FFFF and surrogates; for example
  // ED A0 80 decodes to 0xD800 and returns 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

std::vector<std::string> Environment(const std::string& actor) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kActorVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Drops any inherited BRINDLEMAR_ACTOR so the child sees exactly one, the run's actor.
    if (!HasPrefix(*e, prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + actor);
  return env;
}

CLIFailure Failure(std::string output, std::string processError) {
  CLIFailure f;
  f.summary = CLISummary(output);
  // With no non-empty output line, the summary is the process error, such as "exit status 1".
  if (f.summary.empty()) f.summary = processError;
  f.output = std::move(output);
  f.processError = std::move(processError);
  return f;
}

}  // namespace

std::string ValidUTF8OrQuestionMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      // A run of bad bytes yields one "?": "a", FF, FE, "b" becomes "a?b".
      if (!inBad) out += '?';
      inBad = true;
      // Advances a single byte so that a valid sequence right after a bad byte is still kept.
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string CLISummary(std::string_view output) {
  // The last non-empty line wins, with the prefix stripped once: "x\nbrindlemar: disk full\n"
  // gives "disk full".
  const auto lines = Split(TrimSpace(output), '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = TrimSpace(*it);
    if (line.empty()) continue;
    if (HasPrefix(line, kSummaryPrefix)) line.remove_prefix(kSummaryPrefix.size());
    return std::string(line);
  }
  return {};
}

std::expected<std::string, CLIFailure> RunCLI(const CLIRun& run) {
  // The deadline counts from the call, so spawning and writing the input use part of it.
  const auto deadline = std::chrono::steady_clock::now() + run.deadline;
  int out[2], in[2] = {-1, -1};
  // Close-on-exec keeps these pipe ends out of the child; the dup2 copies onto 0, 1 and 2 do not
  // inherit the flag, so the child keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Failure({}, "pipe: " + SysError(errno)));
  if (run.input && ::pipe2(in, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(Failure({}, "pipe: " + SysError(err)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (run.input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    // Without input, standard input is /dev/null, so a child that reads it gets end of file at
    // once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Both streams share one pipe, so their lines arrive interleaved in the order they were written.
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The manager blocks its stop signals for sigwait; the child starts with
  // none blocked and default dispositions, in a process group of its own so
  // that a deadline ends whatever it started too.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child lead a group numbered by its own pid, which kill(-pid) then reaches
  // with all its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argStore;
  argStore.push_back(run.path);
  argStore.insert(argStore.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = Environment(run.actor);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is searched for on PATH; any other path is used as given.
  const int rc = run.path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, run.path.c_str(), &fa, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, run.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (run.input) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    if (run.input) ::close(in[1]);
    // posix_spawn returns its error number rather than setting errno, hence SysError(rc).
    return std::unexpected(Failure({}, "fork/exec " + run.path + ": " + SysError(rc)));
  }
  if (run.input) {
    // One line of input; a child that does not read it gets EPIPE here, which
    // is not an error of the run.
    std::string line = *run.input + "\n";
    const char* p = line.data();
    size_t left = line.size();
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE is blocked on this thread while writing, so a child that never reads makes write
    // fail with EPIPE instead of killing the manager.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    while (left > 0) {
      ssize_t n = ::write(in[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      // A failed write ends the input silently; any unwritten rest is dropped.
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(in[1]);
    // Take a SIGPIPE raised by the write before unblocking.
    timespec zero{0, 0};
    // With a zero timeout this takes any pending SIGPIPE without waiting, so restoring the mask
    // does not deliver it.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  std::string output;
  bool exited = false, killed = false;
  int status = 0;
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  bool open = true;
  while (open) {
    auto now = std::chrono::steady_clock::now();
    // Signals both the child's process group and the child itself.
    if (!killed && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // After exit, reading goes on for at most two more seconds, so a descendant holding the pipe
      // cannot stall the call.
      drainUntil = now + kDrainAfterExit;
    }
    if (drainUntil && now >= *drainUntil) break;
    pollfd pfd{out[0], POLLIN, 0};
    // The 100 ms poll limit bounds how late the deadline and exit checks run.
    int n = ::poll(&pfd, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file: every holder of the write end has closed it.
    if (got <= 0) {
      open = false;
      break;
    }
    output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  // Reaps a child that closed its output before exiting, still enforcing the deadline, checking
  // every 10 ms.
  while (!exited) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text(TrimSpace(ValidUTF8OrQuestionMarks(output)));
  // Only exit status 0 succeeds; a run killed at its deadline fails with the signal text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  return std::unexpected(Failure(std::move(text), ExitText(status)));
}

}  // namespace kestrelon::appliance::manager
