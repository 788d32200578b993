/*
 * These tests run the clock Service and LockDevice against a fresh PostgreSQL database. They cover
 * listing devices, storing a raw punch together with its state row, and the per-device advisory
 * lock. Before each test the device and punch tables are emptied and a Service is built on the
 * Jamaica zone. The pool is closed after each test. Several tests change the database's own
 * objects (triggers, other backends), so each undoes or releases what it adds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "clock/device_lock.h"
#include "clock/store.h"
#include "support/pg.h"
#include "support/seed.h"
#include "support/time.h"

namespace kestrelon::clock {
namespace {

using kestrelon::testing::CountRows;
using kestrelon::testing::InsertDevice;

using kestrelon::testing::At;

class StoreTest : public ::testing::Test {
 protected:
  // The database is made once per suite, and every test in the suite reuses it.
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("clock_store")); }
  void SetUp() override {
    pool_ = kestrelon::testing::OpenPool(*url_);
    kestrelon::testing::ResetTables(*pool_, {"devices", "clock_raw_punches", "clock_raw_punch_state"});
    // The zone is loaded by name, and the test dereferences the result without a check.
    svc_ = std::make_unique<Service>(pool_, *Zone::Load("America/Jamaica"));
  }
  void TearDown() override { pool_->Close(); }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Service> svc_;
};
std::string* StoreTest::url_ = nullptr;

// Gate A is listed first although it was inserted second, which shows the order is by name.
// Columns left NULL come back as empty strings, zeros or empty optionals.
TEST_F(StoreTest, ListsEveryDeviceByNameWithNullsAsEmpty) {
  const std::string b = InsertDevice(*pool_, {.name = "Gate B", .active = false});
  const std::string a = InsertDevice(*pool_, {.name = "Gate A", .port = 5011, .device_code = 7});
  // The optional columns are filled on Gate A only, so Gate B shows what NULL columns become.
  ASSERT_TRUE(
      pool_->Exec("UPDATE devices SET serial_number = 'SN1', last_successful_poll_at = '2024-06-01T10:00:00Z', "
                  "time_drift_seconds = -4, user_count = 12 WHERE id = $1",
                  a));
  auto list = svc_->List();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const auto& first = (*list)[0];
  EXPECT_EQ(first.ID, a);
  EXPECT_EQ(first.TCPPort, 5011);
  EXPECT_EQ(first.DeviceCode, 7);
  EXPECT_EQ(first.SerialNumber, "SN1");
  EXPECT_EQ(first.LastSuccessfulPollAt, At("2024-06-01T10:00:00Z"));
  EXPECT_EQ(first.TimeDriftSeconds, -4);
  EXPECT_EQ(first.UserCount, 12);
  const auto& second = (*list)[1];
  EXPECT_EQ(second.ID, b);
  EXPECT_FALSE(second.IsActive);
  EXPECT_EQ(second.LastError, "");
  EXPECT_EQ(second.LocationLabel, "");
  EXPECT_FALSE(second.LastPolledAt.has_value());
  EXPECT_FALSE(second.ClockTime.has_value());
  EXPECT_EQ(second.RecordCount, 0);
}

TEST_F(StoreTest, InsertRawPunchStoresEachPunchOnce) {
  const std::string dev = InsertDevice(*pool_, {.name = "Gate"});
  const Instant t = At("2024-06-01T13:00:00Z");
  // The three trailing integers are stored as punch_type, punch_state and work_type, in that
  // order. The row check below shows this with the values 1, 2 and 0.
  auto first = svc_->InsertRawPunch(dev, "42", t, 1, 2, 0);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->inserted);
  EXPECT_GT(first->id, 0);

  // The same punch again, even with other type bytes or a sub-second part.
  auto again = svc_->InsertRawPunch(dev, "42", t + std::chrono::milliseconds(300), 0, 0, 0);
  ASSERT_TRUE(again.has_value());
  // A duplicate is judged by the hash of code, whole seconds and device. The second call is 300 ms
  // later in the same second and has other type values, yet it is reported as not inserted and
  // returns id 0.
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->id, 0);

  // The join shows a state row was created with the punch. The timestamp comparison runs in SQL,
  // so it checks the stored instant itself rather than its text form.
  auto row = pool_->Exec(
      "SELECT p.device_id, p.clock_user_code, p.record_time = $1::timestamptz, p.punch_type, p.punch_state, "
      "p.work_type, p.raw_hash, s.compilation_status FROM clock_raw_punches p "
      "JOIN clock_raw_punch_state s ON s.raw_punch_id = p.id",
      db::TimeParam(t));
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 1u);
  const auto& r = (*row)[0];
  EXPECT_EQ(r[0].as<std::string>(), dev);
  EXPECT_EQ(r[1].as<std::string>(), "42");
  EXPECT_TRUE(r[2].as<bool>());
  EXPECT_EQ(r[3].as<int>(), 1);
  EXPECT_EQ(r[4].as<int>(), 2);
  EXPECT_EQ(r[5].as<int>(), 0);
  // The stored raw_hash is the same digest CalculatePunchHash computes for code, time and device.
  EXPECT_EQ(r[6].as<std::string>(), CalculatePunchHash("42", t, dev));
  EXPECT_EQ(r[7].as<std::string>(), "pending");
}

TEST_F(StoreTest, InsertRawPunchStoresBothRowsOrNeither) {
  const std::string dev = InsertDevice(*pool_, {.name = "Gate"});
  // A trigger that raises on every state-row insert makes the second of the two inserts fail.
  ASSERT_TRUE(pool_->Exec(R"sql(
    CREATE OR REPLACE FUNCTION refuse_state() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN RAISE EXCEPTION 'state refused'; END $$)sql"));
  ASSERT_TRUE(
      pool_->Exec("CREATE TRIGGER refuse_state BEFORE INSERT ON clock_raw_punch_state "
                  "FOR EACH ROW EXECUTE FUNCTION refuse_state()"));
  auto r = svc_->InsertRawPunch(dev, "42", At("2024-06-01T13:00:00Z"), 0, 0, 0);
  // The trigger is dropped before the first ASSERT, which could otherwise end the test with the
  // trigger still in place.
  ASSERT_TRUE(pool_->Exec("DROP TRIGGER refuse_state ON clock_raw_punch_state"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("state refused"), std::string::npos) << r.error().text();
  // No punch row is left after the state insert failed, so the two inserts commit or fail
  // together.
  EXPECT_EQ(CountRows(*pool_, "SELECT count(*) FROM clock_raw_punches"), 0);

  // An unknown device is refused by the database and stores nothing.
  auto unknown =
      svc_->InsertRawPunch("6f1a2b3c-0000-4000-8000-000000000000", "42", At("2024-06-01T13:00:00Z"), 0, 0, 0);
  ASSERT_FALSE(unknown.has_value());
  // 23503 is PostgreSQL's foreign key violation code: the device id references no devices row.
  EXPECT_EQ(unknown.error().sqlstate(), "23503");
}

TEST_F(StoreTest, DeviceLockExcludesOtherSessionsUntilReleased) {
  const std::string dev = InsertDevice(*pool_, {.name = "Gate"});
  const std::string other = InsertDevice(*pool_, {.name = "Door"});
  // The same pool is used for the second attempt, so the refusal does not depend on the connection
  // the pool hands out.
  auto held = LockDevice(*pool_, dev);
  ASSERT_TRUE(held.has_value()) << held.error().text();

  auto busy = LockDevice(*pool_, dev);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(Is(busy.error(), ErrDeviceBusy()));
  EXPECT_EQ(busy.error().text(), "device is busy; retry after the current collection finishes");
  // The key is the documented one, so any program taking it the same way is excluded.
  auto raw = pool_->Exec("SELECT pg_try_advisory_lock(hashtextextended($1, 31809))", dev);
  ASSERT_TRUE(raw.has_value());
  // A direct pg_try_advisory_lock on the same bigint key returns false while the device lock is
  // held.
  EXPECT_FALSE((*raw)[0][0].as<bool>());
  // Another device is free.
  EXPECT_TRUE(LockDevice(*pool_, other).has_value());

  // After Release the same device can be locked again.
  held->Release();
  auto again = LockDevice(*pool_, dev);
  ASSERT_TRUE(again.has_value());

  // A session that dies (a killed poller) gives the lock back to another
  // process (its own pool).
  auto other_process = kestrelon::testing::OpenPool(*url_);
  // This terminates every other backend in this database that holds an advisory lock, including
  // the session holding the second lock. The test's own backend is excluded.
  ASSERT_TRUE(
      pool_->Exec("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                  "AND pid <> pg_backend_pid() "
                  "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"));
  bool freed = false;
  // Termination is not immediate, so the loop probes up to 50 times at 100 ms, about five seconds
  // in all.
  for (int i = 0; i < 50 && !freed; ++i) {
    auto probe = LockDevice(*other_process, dev);
    freed = probe.has_value();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(freed);
  again->Release();  // harmless on a dead session
  other_process->Close();
}

}  // namespace
}  // namespace kestrelon::clock
