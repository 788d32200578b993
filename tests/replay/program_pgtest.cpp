/*
 * Runs the built replay binary as a child process against the suite database and the fixture's
 * journal directory. It checks the exit status, the one-line summary on stdout and the JSON log
 * lines on stderr. Run supplies the four environment variables the program reads and lets a test
 * override any of them. The tests cover flag parsing, fatal refusals of bad settings, counts that
 * fall to zero on reruns, and a failed replay that names the device to restore.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "replay/fixture.h"
#include "support/process.h"

namespace kestrelon::journal {
namespace {

using kestrelon::testing::LogLines;
using testing::At;

class ReplayProgram : public testing::ReplayFixture {
 protected:
  kestrelon::testing::RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> full{
        {"DATABASE_URL", *url_}, {"JOURNAL_DIR", dir_}, {"SITE_TIMEZONE", "America/Jamaica"}, {"ENV", "development"}};
    // Overrides replace defaults key by key, so an empty JOURNAL_DIR reaches the program as a
    // variable that is set but empty, which must still be refused.
    for (auto& [k, v] : env) full[k] = v;
    return kestrelon::testing::Run(kestrelon::testing::BinaryDir() + "/cmd/replay/replay", args, full);
  }
};

TEST_F(ReplayProgram, CommandLine) {
  auto help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  // Matches the exact help text for -since, including its tab layout and the epoch default that
  // makes a run without the flag replay everything.
  EXPECT_NE(help.err.find("  -since string\n    \tinclusive received-at cutoff (RFC3339) (default "
                          "\"1970-01-01T00:00:00Z\")\n"),
            std::string::npos)
      << help.err;
  EXPECT_EQ(Run({"--help"}).status, 0);

  // A bad value, a flag with no value and an unknown flag each exit with status 2 and print usage
  // text, unlike the refusals below, which exit with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-until", "x"}, {"-since"}, {"--nope"}}) {
    auto bad = Run(args);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_NE(bad.err.find("Usage of "), std::string::npos);
  }
  // Written in the flag=value form, -until is reported as an undefined flag rather than as a bad
  // value.
  EXPECT_NE(Run({"-until=x"}).err.find("flag provided but not defined: -until\n"), std::string::npos);
}

TEST_F(ReplayProgram, RefusalsAreFatal) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{"-since", "2024-06-01T10:00:00"}, {}, "invalid cutoff"},
      {{"-since=yesterday"}, {}, "invalid cutoff"},
      {{}, {{"JOURNAL_DIR", ""}}, "JOURNAL_DIR is required"},
      {{}, {{"SITE_TIMEZONE", "Mars/Olympus_Mons"}}, "invalid site timezone"},
      {{}, {{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/none?sslmode=disable"}}, "database connection"},
  };
  // Each refusal must exit 1, print nothing on stdout, and end its log with a fatal-level line
  // whose message is the expected text; a cutoff with no offset counts as invalid just like a
  // word.
  for (const auto& c : cases) {
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << c.message;
    EXPECT_EQ(lines.back()["level"], "fatal");
    EXPECT_EQ(lines.back()["message"], c.message);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(ReplayProgram, PrintsTheCountAndIsSafeToRerun) {
  // Both punches of this batch are received at 13:05Z, before the cutoff used below, so neither is
  // stored by the first run.
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z"), Punch(door_, 2, "2024-06-01T08:00:00Z")});
  Journal("2024-06-01T16:00:00Z", {Punch(gate_, 3, "2024-06-01T11:00:00Z")});

  auto r = Run({"-since", "2024-06-01T09:00:00-05:00"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 09:00 five hours behind UTC is 14:00 UTC: only the second batch counts.
  EXPECT_EQ(r.out, "Replayed journal: 1 new raw punches; worker will compile them.\n");
  // A tool's log lines carry RFC 3339 text times.
  for (const auto& line : LogLines(r.err)) EXPECT_TRUE(line["time"].is_string()) << line.dump();

  // With no -since the default epoch cutoff takes in both batches; gate code 3 is already stored,
  // so only gate code 1 and door code 2 are new, giving 2, then 0 on the third run, and 3 rows in
  // all.
  auto again = Run({});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Replayed journal: 2 new raw punches; worker will compile them.\n");
  EXPECT_EQ(Run({}).out, "Replayed journal: 0 new raw punches; worker will compile them.\n");
  EXPECT_EQ(Ledger(), 3);
}

TEST_F(ReplayProgram, ReportsAFailedReplay) {
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z")});
  // Removing Door's device row makes its journal entry unusable; the gate punch of the earlier
  // batch is valid, yet the run reports 0 inserted and leaves the ledger empty, so the whole
  // journal is refused before any row is written.
  ASSERT_TRUE(pool_->Exec("DELETE FROM devices WHERE id = $1", door_));
  Journal("2024-06-01T13:06:00Z", {Punch(door_, 2, "2024-06-01T08:00:00Z")});
  auto r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  auto lines = LogLines(r.err);
  ASSERT_FALSE(lines.empty());
  const Json& fatal = lines.back();
  EXPECT_EQ(fatal["message"], "journal replay failed; retry is safe");
  EXPECT_EQ(fatal["inserted"], 0);
  // The fatal line carries the inserted count and the error as fields of its own next to the
  // message.
  EXPECT_EQ(fatal["error"], "journal device " + door_ + " is missing; restore its device configuration before replay");
  EXPECT_EQ(Ledger(), 0);
}

}  // namespace
}  // namespace kestrelon::journal
