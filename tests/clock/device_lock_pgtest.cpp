// The device lock on a process's lasting lock sessions: exclusion between
// processes (two pools stand for two) and between takers of one process, and
// what happens when a lock session's backend is killed.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "clock/device_lock.h"
#include "common/text.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::clock {
namespace {

using namespace std::chrono;
using kestrelon::testing::InsertDevice;

// The backend holding a device's lock: a bigint advisory key shows as its
// high half in classid and its low half in objid.
constexpr std::string_view kHolder = R"sql(
SELECT pid FROM pg_locks
WHERE locktype = 'advisory' AND granted AND objsubid = 1
  AND database = (SELECT oid FROM pg_database WHERE datname = current_database())
  AND ((classid::bigint << 32) | objid::bigint) = hashtextextended($1, 31809))sql";

class DeviceLockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("clock_lock")); }
  void SetUp() override {
    pool_ = kestrelon::testing::OpenPool(*url_);
    other_process_ = kestrelon::testing::OpenPool(*url_);
    kestrelon::testing::ResetTables(*pool_, {"devices"});
    dev_ = InsertDevice(*pool_, {.name = "Gate"});
    other_dev_ = InsertDevice(*pool_, {.name = "Door"});
  }
  void TearDown() override {
    pool_->Close();
    other_process_->Close();
  }

  std::optional<int> Holder(const std::string& device_id) {
    auto r = pool_->Exec(kHolder, device_id);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r || r->empty()) return std::nullopt;
    return (*r)[0][0].as<int>();
  }
  bool Busy(const Result<DeviceLock>& r) { return !r && Is(r.error(), ErrDeviceBusy()); }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::Pool> other_process_;
  std::string dev_;
  std::string other_dev_;
};
std::string* DeviceLockTest::url_ = nullptr;

TEST_F(DeviceLockTest, ExcludesOtherProcessesAndOtherTakersOfItsOwn) {
  struct Case {
    std::string name;
    int sessions;
  } cases[] = {{"lasting sessions", LockSessions::kDefaultSessions}, {"one session", 1}, {"a session per lock", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mine = LockSessions::Make(pool_->conninfo(), c.sessions);
    auto theirs = LockSessions::Of(*other_process_);

    auto held = mine->Lock(dev_);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    EXPECT_TRUE(Busy(theirs->Lock(dev_)));
    // A second taker of the same process is refused like another process,
    // although its session could take the lock again; the id in another
    // spelling is the same device.
    EXPECT_TRUE(Busy(mine->Lock(dev_)));
    EXPECT_TRUE(Busy(mine->Lock(ToUpper(dev_))));
    // Other devices are free, on the same sessions.
    auto other = mine->Lock(other_dev_);
    ASSERT_TRUE(other.has_value()) << other.error().text();

    held->Release();
    auto taken = theirs->Lock(dev_);
    ASSERT_TRUE(taken.has_value()) << taken.error().text();
    EXPECT_TRUE(Busy(mine->Lock(dev_)));
    taken->Release();
    auto again = mine->Lock(dev_);
    EXPECT_TRUE(again.has_value());
    again->Release();
    other->Release();
    EXPECT_FALSE(Holder(dev_).has_value());
    EXPECT_FALSE(Holder(other_dev_).has_value());
  }
}

TEST_F(DeviceLockTest, SessionsLastAcrossLocksExceptInThePerLockWay) {
  auto lasting = LockSessions::Make(pool_->conninfo(), 1);
  auto per_lock = LockSessions::Make(pool_->conninfo(), 0);
  std::optional<int> first;
  for (int i = 0; i < 3; ++i) {
    auto held = lasting->Lock(i % 2 == 0 ? dev_ : other_dev_);
    ASSERT_TRUE(held.has_value());
    const auto pid = Holder(i % 2 == 0 ? dev_ : other_dev_);
    ASSERT_TRUE(pid.has_value());
    if (!first) first = pid;
    EXPECT_EQ(pid, first) << "every lock of a one-session set is taken on one lasting session";
  }
  EXPECT_EQ(lasting->open_sessions(), 1);

  auto held = per_lock->Lock(dev_);
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(Holder(dev_), first);
  EXPECT_EQ(per_lock->open_sessions(), 1);
  held->Release();
  EXPECT_EQ(per_lock->open_sessions(), 0);
}

TEST_F(DeviceLockTest, NeverTwoHoldersAtOnceAmongRacingTakers) {
  // Two processes with four takers each race for one device.
  auto mine = LockSessions::Of(*pool_);
  auto theirs = LockSessions::Of(*other_process_);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wins{0};
  std::vector<std::jthread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&, set = t % 2 == 0 ? mine : theirs] {
      for (int i = 0; i < 40; ++i) {
        auto held = set->Lock(dev_);
        if (!held) {
          EXPECT_TRUE(Is(held.error(), ErrDeviceBusy())) << held.error().text();
          continue;
        }
        ++wins;
        if (++inside != 1) ++overlaps;
        std::this_thread::sleep_for(microseconds(200));
        --inside;
      }
    });
  }
  takers.clear();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(wins.load(), 0);
  EXPECT_FALSE(Holder(dev_).has_value());
}

TEST_F(DeviceLockTest, AKilledSessionLosesItsLocksAndTheNextTakerReconnects) {
  // One session, so that every lock of the set shares the one that is killed.
  auto mine = LockSessions::Make(pool_->conninfo(), 1);
  auto held = mine->Lock(dev_);
  ASSERT_TRUE(held.has_value());
  const auto pid = Holder(dev_);
  ASSERT_TRUE(pid.has_value());

  // Held across other locks taken and released on its session.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mine->Lock(other_dev_).has_value());
  EXPECT_EQ(Holder(dev_), pid);
  EXPECT_TRUE(Busy(LockDevice(*other_process_, dev_)));

  ASSERT_TRUE(pool_->Exec("SELECT pg_terminate_backend($1)", *pid));
  bool freed = false;
  for (int i = 0; i < 50 && !freed; ++i) {
    freed = LockDevice(*other_process_, dev_).has_value();
    if (!freed) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(freed) << "the server gives a killed session's locks back";

  // The next lock finds the session broken and takes a new one, without a
  // failure of its own.
  auto next = mine->Lock(other_dev_);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  const auto new_pid = Holder(other_dev_);
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(new_pid, pid);
  EXPECT_EQ(mine->open_sessions(), 1) << "the broken session is closed";
  // The process still holds the lost lock for its own takers until it lets
  // it go; letting it go is harmless.
  EXPECT_TRUE(Busy(mine->Lock(dev_)));
  held->Release();
  auto again = mine->Lock(dev_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(Holder(dev_), new_pid);
  EXPECT_TRUE(Busy(LockDevice(*other_process_, dev_)));
}

TEST_F(DeviceLockTest, ALockConnectionFailureIsReturnedAsItIs) {
  auto nowhere = LockSessions::Make("postgresql://postgres@127.0.0.1:1/none?connect_timeout=2", 1);
  auto r = nowhere->Lock(dev_);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), ErrDeviceBusy()));
  EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(nowhere->open_sessions(), 0);
  // The key is not left held by the failed attempt.
  auto again = nowhere->Lock(dev_);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(Is(again.error(), ErrDeviceBusy()));
}

}  // namespace
}  // namespace kestrelon::clock
