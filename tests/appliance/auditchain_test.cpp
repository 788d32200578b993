// The audit chain: exact bytes, links, corruption, and appends from several
// processes at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appliance/auditchain/auditchain.h"
#include "appliance/fixture.h"
#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

// Each line's hash is the SHA-256 of that same line with "hash" set to "". The second line's prev
// repeats the first line's hash.
TEST(AuditChain, ExactBytesOfTwoLinkedEvents) {
  TempDir dir;
  // The clock stands 120'999'999 ns past a whole second. The timestamp keeps whole milliseconds,
  // 120, and drops trailing zeros, so the expected string ends in .12.
  ManualClock clock(Instant(std::chrono::seconds(1'772'600'767)) + 120'999'999ns);
  // A fixed offset of -5 hours, so the timestamps carry -05:00 whatever the host zone is.
  const auto minusFive = [](Instant) { return std::chrono::seconds(-5 * 3600); };
  AuditChain chain(dir / "logs/audit.jsonl", clock.Source(), minusFive);
  ASSERT_TRUE(chain.Append("recovery-credential", "appliance.recovery_login", "ok"));
  // This moves the clock to exactly the next whole second, so the second timestamp has no
  // fraction.
  clock.Advance(1s - 120'999'999ns);
  ASSERT_TRUE(chain.Append("user:<b>&co", "appliance.step_up", "denied",
                           {{"purpose", "change network settings"}, {"a<", "x>y&z\u2028"}}));

  const std::string text = testing::Slurp(dir / "logs/audit.jsonl");
  const auto lines = Split(text, '\n');
  // Split leaves an empty last element after the final newline.
  ASSERT_EQ(lines.size(), 3u);  // two lines and the final newline
  EXPECT_EQ(lines[2], "");
  const std::string first0 =
      R"({"ts":"2026-03-04T00:06:07.12-05:00","actor":"recovery-credential","action":"appliance.recovery_login",)"
      R"("result":"ok","prev":"","hash":""})";
  const std::string h1 = Sha256Hex(first0);
  // Dropping the last three characters removes the empty "" and the closing brace; the hex digest
  // in quotes and the brace are put back in their place.
  EXPECT_EQ(lines[0], first0.substr(0, first0.size() - 3) + "\"" + h1 + "\"}");
  const std::string second0 =
      R"({"ts":"2026-03-04T00:06:08-05:00","actor":"user:\u003cb\u003e\u0026co","action":"appliance.step_up",)"
      R"("result":"denied","details":{"a\u003c":"x\u003ey\u0026z\u2028","purpose":"change network settings"},)"
      R"("prev":")" + h1 + R"(","hash":""})";
  EXPECT_EQ(lines[1], second0.substr(0, second0.size() - 3) + "\"" + Sha256Hex(second0) + "\"}");
  EXPECT_TRUE(VerifyAuditChain(text));

  // The log file is created with mode 0600 and the logs directory it needed with 0750.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "logs/audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// An offset of zero is written as Z. The second case shows a +01:00 offset shifting the clock time
// by one hour, and 999'999 ns, under one millisecond, leaving no fraction.
TEST(AuditChain, TimestampsInUTCEndInZ) {
  EXPECT_EQ(AuditTimestamp(Instant(std::chrono::seconds(0)) + 5'000'000ns, std::chrono::seconds(0)),
            "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(AuditTimestamp(Instant(std::chrono::seconds(0)) + 999'999ns, std::chrono::seconds(3600)),
            "1970-01-01T01:00:00+01:00");
}

TEST(AuditChain, ACorruptLineFailsEveryLaterAppend) {
  TempDir dir;
  AuditChain chain(dir / "audit.jsonl");
  ASSERT_TRUE(chain.Append("system", "a.one", "ok"));
  {
    FILE* f = std::fopen((dir / "audit.jsonl").c_str(), "a");
    std::fputs("{\"ts\": \"torn\n\n", f);
    std::fclose(f);
  }
  const std::string before = testing::Slurp(dir / "audit.jsonl");
  for (int i = 0; i < 2; ++i) {
    auto r = chain.Append("system", "a.two", "ok");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("audit log is corrupt: line 2: ")) << r.error().text();
  }
  EXPECT_EQ(testing::Slurp(dir / "audit.jsonl"), before);
  // A line of the wrong shape is corrupt too.
  testing::WriteFile(dir / "b.jsonl", "{\"hash\": 5}\n");
  EXPECT_FALSE(AuditChain(dir / "b.jsonl").Append("system", "x", "ok"));
  testing::WriteFile(dir / "c.jsonl", "[1]\n");
  EXPECT_FALSE(AuditChain(dir / "c.jsonl").Append("system", "x", "ok"));
}

// Empty and whitespace-only lines are ignored, and the next append still links to the last real
// event.
TEST(AuditChain, BlankLinesAreSkipped) {
  TempDir dir;
  AuditChain chain(dir / "audit.jsonl");
  ASSERT_TRUE(chain.Append("system", "a.one", "ok"));
  {
    FILE* f = std::fopen((dir / "audit.jsonl").c_str(), "a");
    std::fputs("\n  \n", f);
    std::fclose(f);
  }
  ASSERT_TRUE(chain.Append("system", "a.two", "ok"));
  auto events = DecodeAuditChain(testing::Slurp(dir / "audit.jsonl"));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].prev, (*events)[0].hash);
  EXPECT_TRUE(VerifyAuditChain(testing::Slurp(dir / "audit.jsonl")));
}

TEST(AuditChain, ConcurrentProcessesKeepOneChain) {
  TempDir dir;
  const std::string path = dir / "logs/audit.jsonl";
  constexpr int kProcesses = 4, kEach = 50;
  std::vector<pid_t> kids;
  // Four forked processes each append 50 events to one path. The children leave with _exit, so the
  // parent's test framework state is not torn down inside them.
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AuditChain chain(path);
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!chain.Append("proc:" + std::to_string(p), "test.append", "ok", {{"i", std::to_string(i)}})) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = testing::Slurp(path);
  auto events = DecodeAuditChain(text);
  ASSERT_TRUE(events);
  // 4 × 50 = 200 events in a single verified chain show that appends from different processes do
  // not interleave or break links.
  EXPECT_EQ(events->size(), static_cast<size_t>(kProcesses * kEach));
  EXPECT_TRUE(VerifyAuditChain(text)) << VerifyAuditChain(text).error().text();
}

TEST(AuditChain, VerifyFindsAnEditedLine) {
  TempDir dir;
  AuditChain chain(dir / "audit.jsonl");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(chain.Append("system", "a.b", "ok"));
  std::string text = testing::Slurp(dir / "audit.jsonl");
  const size_t at = text.find("\"ok\"", text.find('\n'));
  text.replace(at, 4, "\"no\"");
  auto r = VerifyAuditChain(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "line 2: hash does not match");
}

}  // namespace
}  // namespace kestrelon::appliance
