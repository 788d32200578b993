/*
 * Checks Poller::PollClock against simulated clocks and a real database. Each test adds a clock
 * through the fixture, runs one or more polls at a fixed time, and then checks several things: the
 * journal, the ledger tables, the device row, the outage rows, the captured logs and the requests
 * the clock received. The central rule under test is the order of a poll. Records are journaled
 * and stored before the clock is told to clear them, so a failure at any earlier step leaves them
 * on the clock, and the next poll stores them without duplicates. Other tests cover the drift
 * limit, the fifteen-minute directory refresh and how long an outage row spans.
 */
#include <gtest/gtest.h>

#include "clock/device_lock.h"
#include "clockpoller/fixture.h"

namespace kestrelon::clockpoller {
namespace {

using namespace std::chrono;
using testing::At;
using testing::MakeFault;
using testing::Punches;

class PollClockTest : public testing::PollerFixture {};

clocksim::StaffEntry User(uint64_t code, std::string name) {
  clocksim::StaffEntry s;
  s.user_code = code;
  s.name = std::move(name);
  return s;
}

std::vector<clocksim::StaffEntry> ThreeUsers() {
  // The Cyrillic name checks sanitising. It must be stored as an empty string.
  return {User(101, "Ann O'Neil"), User(102, "Бо"), User(7, "Li-Na Wu")};
}

TEST_F(PollClockTest, JournalsStoresThenAcknowledges) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(30);
  cfg.staff = ThreeUsers();
  auto sim = AddClock("Gate", cfg);
  auto poller = MakePoller();

  // The clock and the poller both read time_, so the only drift comes from time passing between
  // the clock's reply and the poller reading its own clock.
  auto st = poller->PollClock(Device(sim.id));
  ASSERT_TRUE(st) << st.error().text();

  // The journal holds every record in download order, in clock wall time.
  auto journal = journal::Read(journal_dir_, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(journal.error.has_value());
  ASSERT_EQ(journal.entries.size(), 30u);
  const auto recs = Punches(30);
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& e = journal.entries[i];
    EXPECT_EQ(e.DeviceID, sim.id);
    EXPECT_EQ(e.Protocol, "anviz");
    EXPECT_EQ(e.Anviz->UserCode, recs[i].UserCode);
    EXPECT_EQ(e.Anviz->PunchedAt, recs[i].PunchedAt);
    EXPECT_EQ(e.Anviz->Backup, recs[i].Backup);
    EXPECT_EQ(e.Anviz->Type, recs[i].Type);
  }

  // The ledger holds each punch once, pending, at the instant the site zone gives it.
  EXPECT_EQ(Ledger(), 30);
  EXPECT_EQ(Count("SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = 'pending'"), 30);
  // Worked case: user 102 punched at 08:01 clock wall time in America/Jamaica (UTC-5), which is
  // 13:01Z.
  auto row = pool_->Exec(
      "SELECT record_time = '2024-06-01T13:01:00Z', punch_type, punch_state, work_type FROM clock_raw_punches "
      "WHERE clock_user_code = '102'");
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_TRUE((*row)[0][0].as<bool>());
  EXPECT_EQ((*row)[0][1].as<int>(), 1);
  EXPECT_EQ((*row)[0][2].as<int>(), 1);
  EXPECT_EQ((*row)[0][3].as<int>(), 0);

  // The clock was told to forget exactly what was downloaded, after the download.
  EXPECT_EQ(sim.clock->NewCount(), 0u);
  std::vector<uint8_t> commands;
  std::string clear_payload;
  for (const auto& r : sim.clock->Requests()) {
    commands.push_back(r.command);
    if (r.command == anviz::kCmdClearNewRecords) clear_payload = r.payload;
  }
  // Thirty records come down in two download requests, and the clear is sent only after both.
  EXPECT_EQ(std::vector<uint8_t>(commands.begin(), commands.begin() + 6),
            (std::vector<uint8_t>{anviz::kCmdGetDateTime, anviz::kCmdGetRecordInfo, anviz::kCmdGetRecordInfo,
                                  anviz::kCmdDownloadRecords, anviz::kCmdDownloadRecords, anviz::kCmdClearNewRecords}));
  EXPECT_EQ(clear_payload, std::string("\x02\x00\x00\x1e", 4));

  const auto d = Device(sim.id);
  EXPECT_EQ(d.LastError, "");
  ASSERT_TRUE(d.LastPolledAt.has_value());
  EXPECT_EQ(d.LastSuccessfulPollAt, d.LastPolledAt);
  // A successful poll also moves UpdatedAt to the poll time. OutageKeepsItsStartAcrossFailures
  // checks that a failed poll does not.
  EXPECT_EQ(d.UpdatedAt, *d.LastPolledAt);
  ASSERT_TRUE(d.ClockTime.has_value());
  EXPECT_LE(std::abs(d.TimeDriftSeconds), 1);
  EXPECT_EQ(d.UserCount, 3);
  EXPECT_EQ(d.RecordCount, 30);

  // Enrolled users with their sanitised names (a name in another script is empty).
  auto users = pool_->Exec(
      "SELECT clock_user_code, name_on_clock FROM device_user_inventory WHERE device_id = $1 ORDER BY clock_user_code",
      sim.id);
  ASSERT_TRUE(users && users->size() == 3);
  EXPECT_EQ((*users)[0][1].as<std::string>(), "Ann O'Neil");
  EXPECT_EQ((*users)[1][1].as<std::string>(), "");
  EXPECT_FALSE((*users)[1][1].is_null());
  EXPECT_EQ((*users)[2][0].as<std::string>(), "7");

  auto collected = Logs("Punches collected");
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0]["level"], "info");
  EXPECT_EQ(collected[0]["clock"], "Gate");
  EXPECT_EQ(collected[0]["downloaded"], 30);
  EXPECT_EQ(collected[0]["new"], 30);
}

TEST_F(PollClockTest, AFailureBeforeTheAcknowledgementLosesAndDoublesNothing) {
  // plain is a regular file. Creating the journal directory beneath it therefore fails with "not a
  // directory", which the journal case expects.
  const std::string plain = tmp_ / "plain";
  kestrelon::testing::WriteFile(plain, "x");
  // stored_before_retry and journaled_before_retry are what one failed poll leaves behind. In the
  // ledger case the trigger rejects user 103, the third punch. Users 101 and 102 stay stored (2),
  // while all 30 were already journaled. On retry, "new" is therefore 30 - 2 = 28.
  struct Case {
    std::string step;
    std::string message;  // empty: the network error's own text
    int64_t stored_before_retry;
    size_t journaled_before_retry;
  } cases[] = {
      {"connect", "", 0, 0},
      {"clock time", "unable to read clock time: device returned error code 0x05", 0, 0},
      {"counts", "unable to read record counts: device returned error code 0x05", 0, 0},
      {"download", "record download failed (clock not acknowledged): device returned error code 0x05", 0, 0},
      {"journal",
       "punch journal unavailable; clock not acknowledged: create punch journal dir: mkdir " + plain +
           ": not a directory",
       0, 0},
      {"ledger", "ledger insert failed; clock not acknowledged: ERROR: ledger refused (SQLSTATE P0001)", 2, 30},
      {"acknowledge",
       "acknowledge failed (records are safe; will be re-read idempotently): device returned error code 0x05", 30, 30},
  };
  // The trigger function is created once and attached only in the ledger case. The retry drops the
  // trigger again.
  ASSERT_TRUE(pool_->Exec(R"sql(
    CREATE OR REPLACE FUNCTION refuse_103() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN IF NEW.clock_user_code = '103' THEN RAISE EXCEPTION 'ledger refused'; END IF; RETURN NEW; END $$)sql"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Reset();
    // Each case gets empty tables, a new clock and a fixed poll time. The first failure therefore
    // opens the only outage row.
    time_.Fix(At("2026-03-02T15:00:00Z"));
    clocksim::ClockConfig cfg;
    cfg.records = Punches(30);
    auto sim = AddClock("Gate", cfg);
    auto poller = MakePoller();
    if (c.step == "connect") {
      Refuse(sim, true);
    }
    if (c.step == "clock time") sim.clock->AddFault(MakeFault("error:0x05@0x38#1"));
    if (c.step == "counts") sim.clock->AddFault(MakeFault("error:0x05@0x3c#1"));
    // The second batch fails: the first 25 records gathered are not kept.
    if (c.step == "download") sim.clock->AddFault(MakeFault("error:0x05@0x40+1#1"));
    if (c.step == "journal") poller = MakePoller(60, std::make_shared<journal::Writer>(plain + "/journal"));
    if (c.step == "ledger") {
      ASSERT_TRUE(
          pool_->Exec("CREATE TRIGGER refuse_103 BEFORE INSERT ON clock_raw_punches "
                      "FOR EACH ROW EXECUTE FUNCTION refuse_103()"));
    }
    if (c.step == "acknowledge") sim.clock->AddFault(MakeFault("error:0x05@0x4e#1"));

    auto st = poller->PollClock(Device(sim.id));
    ASSERT_FALSE(st);
    auto d = Device(sim.id);
    // The connect case's text comes from the network error, so it is read back from LastError. It
    // must still be non-empty.
    const std::string message = c.message.empty() ? d.LastError : c.message;
    EXPECT_FALSE(message.empty());
    // The returned error is prefixed with the clock's name, while the stored and logged text is
    // not.
    EXPECT_EQ(st.error().text(), "Gate: " + message);
    EXPECT_EQ(d.LastError, message);
    EXPECT_EQ(d.LastPolledAt, At("2026-03-02T15:00:00Z"));
    EXPECT_FALSE(d.LastSuccessfulPollAt.has_value());
    auto outage = pool_->Exec("SELECT started_at, last_error FROM device_poll_outages WHERE ended_at IS NULL");
    ASSERT_TRUE(outage && outage->size() == 1);
    // The device has never succeeded, so the outage starts at this failure.
    // OutageKeepsItsStartAcrossFailures backdates it instead.
    EXPECT_EQ(db::GetTime((*outage)[0][0]), At("2026-03-02T15:00:00Z")) << "never succeeded: opened at the failure";
    EXPECT_EQ((*outage)[0][1].as<std::string>(), message);
    auto warned = Logs(message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "warn");
    EXPECT_EQ(warned[0]["clock"], "Gate");
    // This holds in every case, including a failed acknowledge, because clearing is the last
    // request.
    EXPECT_EQ(sim.clock->NewCount(), 30u) << "the clock must still hold every record as new";
    EXPECT_EQ(Ledger(), c.stored_before_retry);
    EXPECT_EQ(JournalEntries(), c.journaled_before_retry);

    // The fault clears; the next poll reads the same records again.
    if (c.step == "connect") {
      Refuse(sim, false);
    }
    if (c.step == "ledger") {
      ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_103 ON clock_raw_punches"));
    }
    time_.Fix(At("2026-03-02T15:01:00Z"));
    // The retry uses a new poller one minute later. It must close the open outage at exactly
    // 15:01.
    auto again = MakePoller()->PollClock(Device(sim.id));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(Ledger(), 30);
    // After an acknowledge failure the ledger already holds all 30 punches, and the retry adds
    // none. The journal, however, gains another 30, giving 60 entries.
    EXPECT_EQ(Count("SELECT count(DISTINCT raw_hash) FROM clock_raw_punches"), 30);
    EXPECT_EQ(sim.clock->NewCount(), 0u);
    EXPECT_EQ(JournalEntries(), c.journaled_before_retry + 30);
    EXPECT_EQ(Count("SELECT count(*) FROM device_poll_outages WHERE ended_at = '2026-03-02T15:01:00Z'"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM device_poll_outages WHERE ended_at IS NULL"), 0);
    auto collected = Logs("Punches collected");
    ASSERT_FALSE(collected.empty());
    EXPECT_EQ(collected.back()["downloaded"], 30);
    EXPECT_EQ(collected.back()["new"], 30 - c.stored_before_retry);
  }
}

TEST_F(PollClockTest, DriftLimit) {
  const Instant t = At("2026-03-02T15:00:00Z");
  // Worked cases: the clock reads t plus offset, and the poller reads t plus delta. A drift of
  // exactly 5m passes, while 5m plus 1 ns is refused. In the stored seconds the fraction is
  // dropped toward zero (-299.9 s gives -299, 6m0.5s gives 360). The message rounds to the nearest
  // second instead (6m0.5s shows as 6m1s).
  struct Case {
    Nanos clock_offset;
    Nanos poller_delta;   // the poller's now is t plus this
    std::string refusal;  // empty: polled
    int stored_drift;
  } cases[] = {
      {minutes(5), Nanos(0), "", 300},
      {minutes(5), Nanos(-1), "clock drift 5m0s exceeds 5m0s; punches not collected or acknowledged", 300},
      {-minutes(5), Nanos(1), "clock drift -5m0s exceeds 5m0s; punches not collected or acknowledged", -300},
      {-seconds(300), -milliseconds(100), "", -299},
      {minutes(7) + seconds(3), Nanos(0), "clock drift 7m3s exceeds 5m0s; punches not collected or acknowledged", 423},
      {minutes(6), -milliseconds(500), "clock drift 6m1s exceeds 5m0s; punches not collected or acknowledged", 360},
      {-minutes(6), milliseconds(400), "clock drift -6m0s exceeds 5m0s; punches not collected or acknowledged", -360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDuration(c.clock_offset) + " " + FormatDuration(c.poller_delta));
    Reset();
    clocksim::ClockConfig cfg;
    cfg.records = Punches(3);
    cfg.offset = c.clock_offset;
    // The clock's own base time stays at t, so only the poller's time moves with poller_delta.
    auto sim = AddClock("Gate", cfg, [t] { return t; });
    time_.Fix(t + c.poller_delta);
    auto st = MakePoller()->PollClock(Device(sim.id));
    const auto d = Device(sim.id);
    EXPECT_EQ(d.ClockTime, t + c.clock_offset);
    EXPECT_EQ(d.TimeDriftSeconds, c.stored_drift);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(Ledger(), 3);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Gate: " + c.refusal);
    EXPECT_EQ(d.LastError, c.refusal);
    // Nothing was read from the clock beyond its time.
    EXPECT_EQ(sim.clock->Requests().size(), 1u);
    EXPECT_EQ(sim.clock->NewCount(), 3u);
    EXPECT_EQ(Ledger(), 0);
  }
}

TEST_F(PollClockTest, AClockWithoutNewRecordsStillReportsHealth) {
  clocksim::ClockConfig cfg;
  cfg.staff = ThreeUsers();
  auto sim = AddClock("Gate", cfg);
  // The outage is opened with the database clock, an hour back. A successful poll with nothing to
  // download must still close it.
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO device_poll_outages (device_id, started_at, last_error) "
                  "VALUES ($1, now() - interval '1 hour', 'old')",
                  sim.id));
  auto st = MakePoller()->PollClock(Device(sim.id));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(Logs("Punches collected").empty());
  // With no new records, nothing is downloaded or cleared. The user directory is still read.
  EXPECT_EQ(RequestsOf(sim.clock, anviz::kCmdClearNewRecords), 0u);
  EXPECT_EQ(RequestsOf(sim.clock, anviz::kCmdDownloadRecords), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_inventory"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM device_poll_outages WHERE ended_at IS NULL"), 0);
  const auto d = Device(sim.id);
  EXPECT_TRUE(d.LastSuccessfulPollAt.has_value());
  EXPECT_EQ(d.UserCount, 3);
  EXPECT_EQ(JournalEntries(), 0u);
}

TEST_F(PollClockTest, WorksWithoutAJournal) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(4);
  auto sim = AddClock("Gate", cfg);
  auto st = MakePoller(60, nullptr, /*with_journal=*/false)->PollClock(Device(sim.id));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Ledger(), 4);
  EXPECT_EQ(sim.clock->NewCount(), 0u);
  // Without a journal, the poller does not even create the directory.
  EXPECT_FALSE(std::filesystem::exists(journal_dir_));
}

TEST_F(PollClockTest, EnrolledUserDirectoryIsRefreshedEveryFifteenMinutes) {
  clocksim::ClockConfig cfg;
  cfg.staff = ThreeUsers();
  auto sim = AddClock("Gate", cfg);
  auto poller = MakePoller();
  // Maps code to name across the whole inventory table, including users gone from the clock.
  auto names = [&] {
    std::map<std::string, std::string> out;
    auto r = pool_->Exec("SELECT clock_user_code, name_on_clock FROM device_user_inventory");
    for (const auto& row : *r) out[row[0].as<std::string>()] = row[1].as<std::string>();
    return out;
  };
  const Instant t0 = At("2026-03-02T15:00:00Z");
  time_.Fix(t0);
  ASSERT_TRUE(poller->PollClock(Device(sim.id)));
  EXPECT_EQ(poller->DirectoryRefreshedAt(sim.id), t0);

  // Renamed and removed users on the clock are not looked at before fifteen minutes.
  sim.clock->SetStaff({User(101, "Ann Smith"), User(8, "New Hire")}, 30);
  // One second short of fifteen minutes after t0, the directory is not read, so the old names
  // stay.
  time_.Fix(t0 + minutes(14) + seconds(59));
  ASSERT_TRUE(poller->PollClock(Device(sim.id)));
  EXPECT_EQ(names()["101"], "Ann O'Neil");
  EXPECT_EQ(names().size(), 3u);

  // A failed download logs and leaves the refresh time, so the next poll tries again.
  time_.Fix(t0 + minutes(15));
  sim.clock->SetFaults({MakeFault("error:0x05@0x72#1"), MakeFault("error:0x05@0x42#1")});
  ASSERT_TRUE(poller->PollClock(Device(sim.id)));
  ASSERT_EQ(Logs("enrolled-user directory refresh failed").size(), 1u);
  EXPECT_EQ(Logs("enrolled-user directory refresh failed")[0]["clock"], "Gate");
  EXPECT_EQ(poller->DirectoryRefreshedAt(sim.id), t0);

  // So does a failed upsert.
  ASSERT_TRUE(pool_->Exec(R"sql(
    CREATE OR REPLACE FUNCTION refuse_user_8() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN IF NEW.clock_user_code = '8' THEN RAISE EXCEPTION 'inventory refused'; END IF; RETURN NEW; END $$)sql"));
  ASSERT_TRUE(
      pool_->Exec("CREATE TRIGGER refuse_user_8 BEFORE INSERT ON device_user_inventory "
                  "FOR EACH ROW EXECUTE FUNCTION refuse_user_8()"));
  // The time is still t0 + 15m. Because the refresh time was left at t0, this poll refreshes
  // again, and the trigger rejects user 8.
  ASSERT_TRUE(poller->PollClock(Device(sim.id)));
  ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_user_8 ON device_user_inventory"));
  ASSERT_EQ(Logs("directory upsert failed").size(), 1u);
  EXPECT_EQ(poller->DirectoryRefreshedAt(sim.id), t0);

  time_.Fix(t0 + minutes(16));
  ASSERT_TRUE(poller->PollClock(Device(sim.id)));
  // A successful refresh stamps its own poll time.
  EXPECT_EQ(poller->DirectoryRefreshedAt(sim.id), t0 + minutes(16));
  auto now = names();
  EXPECT_EQ(now["101"], "Ann Smith");
  EXPECT_EQ(now["8"], "New Hire");
  EXPECT_EQ(now.count("7"), 1u) << "users gone from the clock keep their rows";
  // Only the two users still on the clock, 101 and 8, get the new last_seen_at. Rows for 102 and 7
  // remain untouched.
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_inventory WHERE last_seen_at = '2026-03-02T15:16:00Z'"), 2);
}

TEST_F(PollClockTest, OutageKeepsItsStartAcrossFailures) {
  auto sim = AddClock("Gate");
  const Instant last_ok = At("2026-03-02T14:00:00Z");
  // The backdated last success makes the outage start at 14:00 rather than at the first failure at
  // 15:00.
  ASSERT_TRUE(
      pool_->Exec("UPDATE devices SET last_successful_poll_at = $2 WHERE id = $1", sim.id, db::TimeParam(last_ok)));
  time_.Fix(At("2026-03-02T15:00:00Z"));
  sim.clock->AddFault(MakeFault("error:0x05@0x38#1"));
  ASSERT_FALSE(MakePoller()->PollClock(Device(sim.id)));
  time_.Fix(At("2026-03-02T15:02:00Z"));
  sim.clock->AddFault(MakeFault("error:0x07@0x3c#1"));
  ASSERT_FALSE(MakePoller()->PollClock(Device(sim.id)));

  // Two failures share one open outage row. The row keeps its start, but its last_error follows
  // the latest failure.
  auto open = pool_->Exec("SELECT started_at, last_error FROM device_poll_outages WHERE ended_at IS NULL");
  ASSERT_TRUE(open && open->size() == 1);
  EXPECT_EQ(db::GetTime((*open)[0][0]), last_ok);
  EXPECT_EQ((*open)[0][1].as<std::string>(), "unable to read record counts: device returned error code 0x07");
  // Failures leave the last success and the settings time alone.
  const auto d = Device(sim.id);
  EXPECT_EQ(d.LastSuccessfulPollAt, last_ok);
  EXPECT_EQ(d.LastPolledAt, At("2026-03-02T15:02:00Z"));
  EXPECT_NE(d.UpdatedAt, At("2026-03-02T15:02:00Z"));

  time_.Fix(At("2026-03-02T15:04:00Z"));
  ASSERT_TRUE(MakePoller()->PollClock(Device(sim.id)));
  // Success closes the same row at the poll time and clears the device's LastError.
  auto closed = pool_->Exec("SELECT ended_at FROM device_poll_outages");
  ASSERT_TRUE(closed && closed->size() == 1);
  EXPECT_EQ(db::GetTime((*closed)[0][0]), At("2026-03-02T15:04:00Z"));
  EXPECT_EQ(Device(sim.id).LastError, "");
}

}  // namespace
}  // namespace kestrelon::clockpoller
