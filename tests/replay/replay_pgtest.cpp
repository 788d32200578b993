/*
 * Calls Replay directly with the fixture's clock service, a journal directory, a received-at
 * cutoff and an optional steady-clock deadline, and checks the returned inserted count and error
 * against the rows in clock_raw_punches. Each test writes JSONL journal files through the
 * fixture's Journal, or appends hand-written lines to them, before replaying. Together they show
 * that punches are stored once with wall times read in the site zone, that the cutoff is
 * inclusive, that one bad entry refuses the whole journal, that a torn line or a refused insert
 * stops the run and keeps earlier rows, and that a deadline bounds even a statement waiting on a
 * lock.
 */
#include "journal/replay.h"

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "replay/fixture.h"

namespace kestrelon::journal {
namespace {

using testing::At;

class ReplayTest : public testing::ReplayFixture {};

TEST_F(ReplayTest, StoresEveryPunchOnceInTheSiteZone) {
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 42, "2024-06-01T08:00:00Z"), Punch(door_, 7, "2024-06-01T08:01:00Z")});
  Journal("2024-06-02T13:05:00Z", {Punch(gate_, 42, "2024-06-02T08:00:00Z")});

  // The epoch cutoff takes in everything: gate 42 on 1 June, door 7 and gate 42 on 2 June are
  // three distinct punches, so three rows.
  auto first = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(first.error.has_value()) << first.error->text();
  EXPECT_EQ(first.inserted, 3);
  // Wall time 08:00 on a clock in Jamaica is 13:00 UTC; the state starts pending.
  auto row = pool_->Exec(
      "SELECT p.clock_user_code, p.punch_type, p.punch_state, p.work_type, s.compilation_status "
      "FROM clock_raw_punches p JOIN clock_raw_punch_state s ON s.raw_punch_id = p.id "
      "WHERE p.device_id = $1 AND p.record_time = '2024-06-01T13:00:00Z'",
      gate_);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ((*row)[0][0].as<std::string>(), "42");
  EXPECT_EQ((*row)[0][1].as<int>(), 0);  // the record's type byte
  EXPECT_EQ((*row)[0][2].as<int>(), 1);  // its backup byte
  EXPECT_EQ((*row)[0][3].as<int>(), 0);
  EXPECT_EQ((*row)[0][4].as<std::string>(), "pending");

  // A second run, and a journal holding a punch twice, store nothing more.
  Journal("2024-06-02T13:06:00Z", {Punch(gate_, 42, "2024-06-02T08:00:00Z")});
  auto second = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(second.error.has_value());
  EXPECT_EQ(second.inserted, 0);
  EXPECT_EQ(Ledger(), 3);
}

TEST_F(ReplayTest, HonoursTheCutoff) {
  Journal("2024-06-01T14:59:59Z", {Punch(gate_, 1, "2024-06-01T09:59:00Z")});
  Journal("2024-06-01T15:00:00Z", {Punch(gate_, 2, "2024-06-01T10:00:00Z")});
  // 10:00 at -05:00 is 15:00Z and the cutoff is inclusive: the batch received at exactly 15:00:00
  // counts and the one received a second earlier does not, so only code 2 is stored.
  auto r = Replay(*svc_, dir_, At("2024-06-01T10:00:00-05:00"));
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.inserted, 1);
  EXPECT_EQ(kestrelon::testing::CountRows(*pool_, "SELECT count(*) FROM clock_raw_punches WHERE clock_user_code = '2'"),
            1);
}

TEST_F(ReplayTest, RefusesTheWholeJournalOnAnInvalidEntry) {
  // An id that has no row in devices, used to draw the missing-device error.
  const std::string deleted = "6f1a2b3c-0000-4000-8000-000000000000";
  Entry zk;
  zk.DeviceID = door_;
  zk.Protocol = "zk";
  // An entry of the zk protocol carrying a raw text line; replay refuses it as unsupported.
  zk.ZKLine = "1\t2024-06-01 08:00:00";
  Entry no_record = Punch(gate_, 3, "2024-06-01T08:00:00Z");
  no_record.Anviz.reset();
  Entry zero_time = Punch(gate_, 3, "2024-06-01T08:00:00Z");
  zero_time.Anviz->PunchedAt = ZeroInstant();
  Entry other_protocol = Punch(gate_, 3, "2024-06-01T08:00:00Z");
  // The protocol name is matched exactly, so a capitalised spelling is refused just like an
  // unknown one.
  other_protocol.Protocol = "Anviz";
  struct Case {
    Entry bad;
    std::string error;
  } cases[] = {
      {Punch(deleted, 9, "2024-06-01T08:00:00Z"),
       "journal device " + deleted + " is missing; restore its device configuration before replay"},
      {zk, "unsupported or invalid journal entry for " + door_},
      {no_record, "unsupported or invalid journal entry for " + gate_},
      {zero_time, "unsupported or invalid journal entry for " + gate_},
      {other_protocol, "unsupported or invalid journal entry for " + gate_},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty directory so that journal files from the earlier cases do not
    // add to this one.
    std::filesystem::remove_all(dir_);
    // Valid punches of known devices come first; none of them is stored.
    Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z"), Punch(door_, 2, "2024-06-01T08:00:00Z")});
    // The bad entry comes in a later batch than the valid ones, yet the checks below expect 0
    // inserted and an empty ledger, so every entry is checked before any insert starts.
    Journal("2024-06-01T13:06:00Z", {c.bad});
    auto r = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
    ASSERT_TRUE(r.error.has_value()) << c.error;
    EXPECT_EQ(r.error->text(), c.error);
    EXPECT_EQ(r.inserted, 0);
    EXPECT_EQ(Ledger(), 0);
  }
}

TEST_F(ReplayTest, StopsAtATornLineAndAtAnInsertFailure) {
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z")});
  {
    std::ofstream f(dir_ + "/2024-06-01.jsonl", std::ios::app);
    // Appends half a JSON object with no newline to the day file the first batch wrote, as a write
    // cut off partway would leave it.
    f << R"({"received_at":"2024-06-01T13:06:00Z","device_id":")" << gate_;
  }
  auto torn = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_TRUE(torn.error.has_value());
  EXPECT_TRUE(torn.error->text().starts_with("2024-06-01.jsonl line 2: ")) << torn.error->text();
  EXPECT_EQ(Ledger(), 0);

  std::filesystem::remove_all(dir_);
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z"), Punch(gate_, 2, "2024-06-01T08:00:00Z"),
                                   Punch(gate_, 3, "2024-06-01T08:00:00Z")});
  // A trigger that raises only for code 2 makes the second of the three inserts fail.
  ASSERT_TRUE(pool_->Exec(R"sql(
    CREATE OR REPLACE FUNCTION refuse_code_2() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN IF NEW.clock_user_code = '2' THEN RAISE EXCEPTION 'ledger refused'; END IF; RETURN NEW; END $$)sql"));
  ASSERT_TRUE(
      pool_->Exec("CREATE TRIGGER refuse_code_2 BEFORE INSERT ON clock_raw_punches "
                  "FOR EACH ROW EXECUTE FUNCTION refuse_code_2()"));
  auto failed = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  // The trigger is dropped before any assertion can return, so the rerun below runs against the
  // plain table.
  ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_code_2 ON clock_raw_punches"));
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(failed.error->text().find("ledger refused"), std::string::npos);
  // Inserts are not undone together: code 1 stays, and code 3 after the failure is not stored.
  EXPECT_EQ(failed.inserted, 1);  // the punch before the failure stays
  // The rerun stores the rest and skips what is there.
  auto rerun = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(rerun.error.has_value());
  // The rerun stores codes 2 and 3 and skips code 1, which is already in the ledger.
  EXPECT_EQ(rerun.inserted, 2);
}

TEST_F(ReplayTest, AnOffsetInTheLineDoesNotMoveTheWallTime) {
  // 08:00 on the clock, written once as the poller writes it and once by
  // hand with an offset: one punch at 13:00 UTC (the site zone is UTC-5).
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 42, "2024-06-01T08:00:00Z")});
  {
    std::ofstream f(dir_ + "/2024-06-01.jsonl", std::ios::app);
    // Both hand-written lines keep the 08:00 wall time and differ only in offset; the offset is
    // dropped and 08:00 is read in the site zone, so code 42 at +02:00 repeats the first punch and
    // code 43 at -05:00 adds a second row at 13:00Z.
    f << R"({"received_at":"2024-06-01T13:06:00Z","device_id":")" << gate_
      << R"(","protocol":"anviz","anviz":{"user_code":42,"punched_at":"2024-06-01T08:00:00+02:00","backup":1,)"
      << R"("type":0}})"
      << "\n"
      << R"({"received_at":"2024-06-01T13:07:00Z","device_id":")" << gate_
      << R"(","protocol":"anviz","anviz":{"user_code":43,"punched_at":"2024-06-01T08:00:00-05:00","backup":1,)"
      << R"("type":0}})"
      << "\n";
  }
  auto r = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_EQ(r.inserted, 2) << "the line with +02:00 repeats the first punch";
  EXPECT_EQ(kestrelon::testing::CountRows(*pool_,
                                      "SELECT count(*) FROM clock_raw_punches WHERE record_time = "
                                      "'2024-06-01T13:00:00Z'"),
            2);
}

TEST_F(ReplayTest, MissingDirectoryAndAPassedDeadlineStoreNothing) {
  // A directory that does not exist is treated as an empty journal: no error and nothing inserted.
  auto none = Replay(*svc_, tmp_ / "absent", At("1970-01-01T00:00:00Z"));
  EXPECT_FALSE(none.error.has_value());
  EXPECT_EQ(none.inserted, 0);

  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z")});
  // A deadline taken just before the call has already passed by the time Replay checks it, so it
  // fails before storing anything.
  auto late = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"), std::chrono::steady_clock::now());
  ASSERT_TRUE(late.error.has_value());
  EXPECT_EQ(late.error->text(), "context deadline exceeded");
  EXPECT_EQ(Ledger(), 0);
}

TEST_F(ReplayTest, TheDeadlineBoundsAStatementBlockedOnALock) {
  Journal("2024-06-01T13:05:00Z", {Punch(gate_, 1, "2024-06-01T08:00:00Z")});
  // Another session holds the ledger: the insert waits for its lock.
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder);
  // An ACCESS EXCLUSIVE lock held by an open transaction makes the replay's insert wait until that
  // transaction ends.
  ASSERT_TRUE(holder->Exec("LOCK TABLE clock_raw_punches IN ACCESS EXCLUSIVE MODE"));
  // Should the insert not be bounded, the lock goes after a while so the
  // test ends (and fails) rather than hangs.
  std::atomic<bool> done{false};
  std::thread release([&] {
    // The lock is released after at most 800 sleeps of 10 ms, about 8 s, or sooner once done is
    // set; the check on took below only passes if the 500 ms deadline, not this release, ended the
    // wait.
    for (int i = 0; i < 800 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    holder->Rollback();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"), started + std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  release.join();
  ASSERT_TRUE(r.error.has_value()) << "the insert ran past the deadline";
  EXPECT_EQ(r.error->text(), "context deadline exceeded");
  // Besides its text, the error must match the database layer's deadline error, so the timeout
  // comes from the blocked statement itself.
  EXPECT_TRUE(Is(*r.error, db::ErrDeadlineExceeded()));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(r.inserted, 0);
  EXPECT_EQ(Ledger(), 0);

  // Without a deadline nothing is bounded.
  auto unbounded = Replay(*svc_, dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(unbounded.error.has_value()) << unbounded.error->text();
  EXPECT_EQ(unbounded.inserted, 1);
}

}  // namespace
}  // namespace kestrelon::journal
