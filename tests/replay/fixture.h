// A fresh database with two clocks and a scratch journal directory.
#pragma once

#include <gtest/gtest.h>

#include "clock/store.h"
#include "journal/journal.h"
#include "support/pg.h"
#include "support/seed.h"
#include "support/temp_dir.h"

namespace kestrelon::journal::testing {

using kestrelon::testing::At;

class ReplayFixture : public ::testing::Test {
 protected:
  // The database is created once for the whole suite and its URL is kept in a heap string that is
  // never freed, so every test reuses that database; SetUp then only empties the punch and device
  // tables and inserts the two devices again.
  static void SetUpTestSuite() { url_ = new std::string(kestrelon::testing::FreshDatabase("replay")); }
  void SetUp() override {
    pool_ = kestrelon::testing::OpenPool(*url_);
    kestrelon::testing::ResetTables(*pool_, {"devices", "clock_raw_punches", "clock_raw_punch_state"});
    gate_ = kestrelon::testing::InsertDevice(*pool_, {.name = "Gate"});
    // Door is inserted inactive, yet the replay tests expect its punches to be stored alongside
    // Gate's, so replay does not filter entries on the device's active flag.
    door_ = kestrelon::testing::InsertDevice(*pool_, {.name = "Door", .active = false});
    svc_ = std::make_unique<clock::Service>(pool_, *Zone::Load("America/Jamaica"));
  }
  void TearDown() override { pool_->Close(); }

  Entry Punch(const std::string& device, uint64_t code, std::string_view wall) {
    Entry e;
    e.DeviceID = device;
    e.Protocol = kProtocolAnviz;
    // The two trailing values are the record's backup byte (1) and type byte (0), which the replay
    // tests later read back as punch_state and punch_type.
    e.Anviz = Anviz{code, At(wall), 1, 0};
    return e;
  }
  // Appends a batch as the poller would at the given time.
  void Journal(std::string_view received, const std::vector<Entry>& batch) {
    // The writer's clock is a lambda that returns one fixed instant, so every entry of the batch
    // gets that received-at time, which is what a replay cutoff compares against.
    Writer w(dir_, [t = At(received)] { return t; });
    ASSERT_TRUE(w.Append(batch));
  }
  int64_t Ledger() { return kestrelon::testing::CountRows(*pool_, "SELECT count(*) FROM clock_raw_punches"); }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<clock::Service> svc_;
  std::string gate_, door_;
  kestrelon::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ must stay declared above dir_, which
  // builds its path from it.
  std::string dir_ = tmp_ / "journal";
};
inline std::string* ReplayFixture::url_ = nullptr;

}  // namespace kestrelon::journal::testing
