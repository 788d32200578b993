// Running the CLI: direct execution with separate arguments, the actor
// variable, captured output, failures and the deadline.
#include <gtest/gtest.h>

#include "appliance/fixture.h"
#include "appliance/manager/clirun.h"

namespace kestrelon::appliance::manager {
namespace {

using namespace std::chrono_literals;

// Builds a run of /bin/sh -c with the script as a single argument. The trailing "sh" fills $0, so
// the extra strings arrive as $1 onward. A fixed actor lets each test check what the child saw in
// its environment.
CLIRun Sh(std::string script, std::vector<std::string> extra = {}) {
  CLIRun r;
  r.path = "/bin/sh";
  r.args = {"-c", std::move(script), "sh"};
  r.args.insert(r.args.end(), extra.begin(), extra.end());
  r.actor = "user:alice";
  return r;
}

TEST(RunCLI, ArgumentsTravelAsTheyAreNeverThroughAShell) {
  // The stand-in for an argument an attacker controls: the child sees it as
  // one argument, and nothing in it runs.
  auto out = RunCLI(Sh("printf '%s|' \"$@\"; printf '%s' \"$BRINDLEMAR_ACTOR\"", {"a b", "$(id)", "; reboot", ""}));
  // The error summary is printed when the run fails, so the reason shows in the test output.
  ASSERT_TRUE(out) << out.error().summary;
  // printf repeats its format once per argument, so the empty fourth argument yields a lone "|",
  // and the actor follows the last separator.
  EXPECT_EQ(*out, "a b|$(id)|; reboot||user:alice");
}

TEST(RunCLI, ActorReplacesAnInheritedValue) {
  ::setenv("BRINDLEMAR_ACTOR", "inherited", 1);
  // grep -c counts matching lines, so "1" shows that the child's environment held exactly one
  // actor entry even though the parent had set its own.
  auto out = RunCLI(Sh("env | grep -c '^BRINDLEMAR_ACTOR='; printf '%s' \"$BRINDLEMAR_ACTOR\""));
  ::unsetenv("BRINDLEMAR_ACTOR");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "1\nuser:alice");
}

TEST(RunCLI, OutputIsMergedTrimmedAndMadeValidUTF8) {
  auto out = RunCLI(Sh("printf '  one\\n'; printf 'two\\n' >&2; printf 'bad \\377\\376 end\\n\\n'"));
  ASSERT_TRUE(out);
  // Leading spaces and the trailing blank line are trimmed, and the stderr line sits between the
  // stdout lines. The run of two invalid bytes collapses into a single question mark.
  EXPECT_EQ(*out, "one\ntwo\nbad ? end");
}

TEST(RunCLI, InputIsOneLine) {
  CLIRun r = Sh("read line; printf '[%s]' \"$line\"");
  // The input reaches the child on standard input, where read takes one line of it.
  r.input = "secret text";
  auto out = RunCLI(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[secret text]");
}

TEST(RunCLI, FailuresCarryTheLastLineAsSummary) {
  struct Case {
    CLIRun run;
    std::string summary, output;
  };
  CLIRun missing;
  missing.path = "/nonexistent/brindlemar";
  const std::vector<Case> cases = {
      {Sh("echo working; echo 'brindlemar: no address change is waiting for confirmation' >&2; echo; exit 1"),
       "no address change is waiting for confirmation",
       "working\nbrindlemar: no address change is waiting for confirmation"},
      {Sh("echo '  last words  '; exit 3"), "last words", "last words"},
      {Sh("exit 1"), "exit status 1", ""},
      {Sh("kill -9 $$"), "signal: killed", ""},
      {missing, "fork/exec /nonexistent/brindlemar: no such file or directory", ""},
  };
  // In each case the summary is the last non-blank line with one program prefix removed. When
  // nothing was printed, the summary is the process error itself. The output is the trimmed,
  // merged text.
  for (const auto& c : cases) {
    auto out = RunCLI(c.run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().summary, c.summary);
    EXPECT_EQ(out.error().output, c.output);
  }
}

TEST(RunCLI, DeadlineEndsTheChildAndWhatItStarted) {
  CLIRun r = Sh("echo started; sleep 30 & sleep 30");
  r.deadline = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto out = RunCLI(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().summary, "started");
  // processError carries the kill, while summary still comes from the text printed before it.
  EXPECT_EQ(out.error().processError, "signal: killed");
  // The bound is far below the 30 s sleeps, so passing shows that RunCLI waited for neither the
  // shell's sleep nor the background one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CLISummary, Rules) {
  EXPECT_EQ(CLISummary("a\nbrindlemar: b\n\n"), "b");
  // Only one leading prefix is stripped.
  EXPECT_EQ(CLISummary("brindlemar: brindlemar: twice"), "brindlemar: twice");
  EXPECT_EQ(CLISummary(" \n\t\n"), "");
  // A truncated multi-byte sequence at the end is also replaced by one question mark.
  EXPECT_EQ(ValidUTF8OrQuestionMarks("a\xC3\xA9\xFF\xFE" "b\xE2\x82"), "a\xC3\xA9?b?");
}

}  // namespace
}  // namespace kestrelon::appliance::manager
