// The shift service against PostgreSQL where the HTTP routes cannot show the
// point: which roster dates hold a template (site date, snapshot), the row
// lock against a concurrent roster write, and what an update keeps.
#include "shift/service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::shift {
namespace {

using namespace std::chrono_literals;
using testing::MustExec;

// Fixture with its own fresh database, the America/Jamaica zone, one admin user and one
// department, all shared by the suite. Each test starts with no roster assignments or audit
// events, but templates persist, so each test uses its own codes.
class ShiftService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = testing::OpenPool(testing::FreshDatabase("shift_service"));
    auto zone = Zone::Load("America/Jamaica");
    ASSERT_TRUE(zone) << zone.error().text();
    zone_ = new Zone(*zone);
    // The admin is inserted directly, and its id becomes the Actor, so audit events carry the
    // username "root".
    const std::string id =
        MustExec(*pool_,
                 "INSERT INTO users (username, password_hash, full_name, role, status, first_login) "
                 "VALUES ('root', 'x', 'Root', 'admin', 'active', false) RETURNING id::text")[0][0]
            .c_str();
    admin_ = Actor{id, "root", "admin"};
    dept_ = testing::InsertDepartment(*pool_, "OPS");
  }
  static void TearDownTestSuite() {
    // The pool is released before the zone is freed.
    pool_.reset();
    delete zone_;
  }
  void SetUp() override {
    MustExec(*pool_, "DELETE FROM roster_assignments");
    MustExec(*pool_, "DELETE FROM audit_events");
  }

  // 03:00 UTC on 2 January is still 1 January (22:00) on the site.
  static Instant Now() { return testing::At("2030-01-02T03:00:00Z"); }
  // Each call builds a new Service on the fixed clock Now, so "today" is always the site date
  // 2030-01-01.
  static Service Svc() { return Service(pool_, *zone_, Now); }

  static std::string Employee(const std::string& code) { return testing::InsertEmployee(*pool_, dept_, code); }
  // Inserts an unpublished assignment for the given date.
  static void Draft(const std::string& employee, const std::string& date, const std::string& shift) {
    MustExec(*pool_,
             "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id) VALUES ($1, $2::date, $3)",
             employee, date, shift);
  }
  static bool IsActive(const std::string& shift) {
    return MustExec(*pool_, "SELECT is_active FROM shift_templates WHERE id = $1", shift)[0][0].as<bool>();
  }

  static inline std::shared_ptr<db::Pool> pool_;
  static inline Zone* zone_ = nullptr;
  static inline Actor admin_;
  static inline std::string dept_;
};

// The draft is dated 2030-01-01, the site's today, although the UTC date is 2 January, so it holds
// the template. The refusal leaves the template active and writes no audit event.
TEST_F(ShiftService, TodayIsTheSiteDate) {
  const std::string shift = testing::InsertShift(*pool_, "TODAY", "08:00", "16:00");
  Draft(Employee("E-TODAY"), "2030-01-01", shift);
  auto st = Svc().SetTemplateActive(admin_, false, shift);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrInUse())) << st.error().text();
  EXPECT_TRUE(IsActive(shift));
  EXPECT_EQ(MustExec(*pool_, "SELECT count(*) FROM audit_events")[0][0].as<int>(), 0);
}

TEST_F(ShiftService, PastAssignmentsDoNotHoldATemplate) {
  const std::string shift = testing::InsertShift(*pool_, "PAST", "08:00", "16:00");
  // 2029-12-31 is before the site date, so this published assignment does not hold the template.
  testing::PublishRoster(*pool_, Employee("E-PAST"), "2029-12-31", shift);
  ASSERT_TRUE(Svc().SetTemplateActive(admin_, false, shift));
  EXPECT_FALSE(IsActive(shift));
  auto ev = MustExec(*pool_,
                     "SELECT action, entity_type, entity_id, previous_values::text, new_values::text, actor_username "
                     "FROM audit_events");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), "shift_template.set_active");
  EXPECT_EQ(std::string(ev[0][1].c_str()), "shift_template");
  EXPECT_EQ(std::string(ev[0][2].c_str()), shift);
  EXPECT_EQ(std::string(ev[0][3].c_str()), R"({"is_active": true})");
  EXPECT_EQ(std::string(ev[0][4].c_str()), R"({"is_active": false})");
  EXPECT_EQ(std::string(ev[0][5].c_str()), "root");
}

TEST_F(ShiftService, APublishedSnapshotHoldsItsTemplate) {
  const std::string published = testing::InsertShift(*pool_, "SNAP", "08:00", "16:00");
  const std::string drafted = testing::InsertShift(*pool_, "DRAFT", "09:00", "17:00");
  const std::string employee = Employee("E-SNAP");
  testing::PublishRoster(*pool_, employee, "2030-02-01", published);
  // The draft moves to another template; the publication stays in force.
  MustExec(*pool_, "UPDATE roster_assignments SET shift_template_id = $1, published_at = NULL WHERE employee_id = $2",
           drafted, employee);
  // Both templates are held: the drafted one through the draft and the published one through its
  // snapshot.
  for (const std::string& shift : {published, drafted}) {  // the draft's template is held as well
    auto st = Svc().SetTemplateActive(admin_, false, shift);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrInUse())) << st.error().text();
  }
}

// Activating an active template with a future draft succeeds both times. Each call writes a
// true-to-true event, and the version stays at 1.
TEST_F(ShiftService, ActivatingChecksNothingAndRepeatsAreAudited) {
  const std::string shift = testing::InsertShift(*pool_, "AGAIN", "08:00", "16:00");
  Draft(Employee("E-AGAIN"), "2030-03-01", shift);
  ASSERT_TRUE(Svc().SetTemplateActive(admin_, true, shift));
  ASSERT_TRUE(Svc().SetTemplateActive(admin_, true, shift));
  EXPECT_EQ(MustExec(*pool_,
                     "SELECT count(*) FROM audit_events WHERE action = 'shift_template.set_active' AND "
                     "previous_values = '{\"is_active\": true}' AND new_values = '{\"is_active\": true}'")[0][0]
                .as<int>(),
            2);
  EXPECT_EQ(MustExec(*pool_, "SELECT version FROM shift_templates WHERE id = $1", shift)[0][0].as<int>(), 1);
}

TEST_F(ShiftService, UnknownIdsAreNotFound) {
  auto notFound = [](const auto& result) { return !result && Is(result.error(), ErrNotFound()); };
  const std::string missing = "6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";
  EXPECT_TRUE(notFound(Svc().SetTemplateActive(admin_, false, missing)));
  EXPECT_TRUE(notFound(Svc().SetAbsenceCodeActive(admin_, false, missing)));
  EXPECT_TRUE(notFound(Svc().DeleteHoliday(admin_, missing)));
  // At the service level a malformed id is simply not found. The route refuses such ids with 400
  // itself.
  EXPECT_TRUE(notFound(Svc().DeleteHoliday(admin_, "not-a-uuid")));
  models::Holiday h;
  h.Name = "Boxing Day";
  h.Date = testing::Day("2030-12-26");
  EXPECT_TRUE(notFound(Svc().UpdateHoliday(admin_, missing, h)));
}

// The roster side holds the template row (shared) while it writes an
// assignment; a deactivation that arrives meanwhile waits for it and then
// sees the assignment.
TEST_F(ShiftService, DeactivationWaitsForARosterWriteOnTheTemplate) {
  const std::string shift = testing::InsertShift(*pool_, "RACE", "08:00", "16:00");
  const std::string employee = Employee("E-RACE");
  // A hand-run transaction plays the roster side. It share-locks the template row and inserts an
  // assignment for 2030-01-09 without committing.
  auto roster = pool_->Begin();
  ASSERT_TRUE(roster);
  ASSERT_TRUE(roster->Exec("SELECT 1 FROM shift_templates WHERE id = $1 FOR SHARE", shift));
  ASSERT_TRUE(roster->Exec(
      "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id) VALUES ($1, '2030-01-09', $2)",
      employee, shift));

  // Runs the deactivation on another thread, where it blocks behind the roster's lock on the
  // template row.
  auto deactivation = std::async(std::launch::async, [&] { return Svc().SetTemplateActive(admin_, false, shift); });
  // Wait until the deactivation is queued behind the roster's row lock.
  bool waiting = false;
  // Polls up to 600 times, 50 ms apart (about 30 seconds), for any backend of this database
  // waiting on a lock.
  for (int i = 0; i < 600 && !waiting; ++i) {
    auto n = pool_->Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    waiting = n && (*n)[0][0].as<int>() > 0;
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  // Sampled before the commit: a deactivation that had already finished here did not wait.
  const bool stillRunning = deactivation.wait_for(0ms) == std::future_status::timeout;
  ASSERT_TRUE(roster->Commit());  // before any assertion can leave the test with the thread blocked
  EXPECT_TRUE(waiting) << "the deactivation never waited for the roster write";
  EXPECT_TRUE(stillRunning);

  // After the commit the deactivation sees the 2030-01-09 assignment, which is after the site
  // date, and refuses.
  auto st = deactivation.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrInUse())) << st.error().text();
  EXPECT_TRUE(IsActive(shift));
}

TEST_F(ShiftService, UpdateKeepsValidFromAndActiveAndCountsVersions) {
  models::ShiftTemplate t;
  t.Code = "keep";
  t.Name = "Keep";
  t.StartTime = "08:00";
  t.EndTime = "16:00";
  auto created = Svc().CreateTemplate(admin_, t);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->ValidFrom, testing::Day("2030-01-01"));  // the site date
  // Makes the stored row inactive with an older valid_from, values the update must keep.
  MustExec(*pool_, "UPDATE shift_templates SET is_active = false, valid_from = '2029-06-01' WHERE id = $1",
           created->ID);

  // Both rounds send the same input: active, a later valid_from and version 99, which are ignored,
  // plus an empty color and 0 minutes, which are kept. The version goes to 2 and then 3, and
  // created_at stays the same.
  for (int round = 0; round < 2; ++round) {
    t.ShiftType = "evening";
    t.Color = "";
    t.ExpectedWorkMins = 0;
    t.IsActive = true;
    t.ValidFrom = testing::Day("2035-01-01");
    t.Version = 99;
    auto stored = Svc().UpdateTemplate(admin_, created->ID, t);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->Version, 2 + round);
    EXPECT_FALSE(stored->IsActive);
    EXPECT_EQ(stored->ValidFrom, testing::Day("2029-06-01"));
    EXPECT_EQ(stored->Color, "");
    EXPECT_EQ(stored->ExpectedWorkMins, 0);
    EXPECT_EQ(stored->StartTime, "08:00:00");
    EXPECT_EQ(stored->CreatedAt, created->CreatedAt);
  }
  // The second update's event records the version moving from 2 to 3.
  auto ev = MustExec(*pool_,
                     "SELECT previous_values ->> 'version', new_values ->> 'version' FROM audit_events "
                     "WHERE action = 'shift_template.update' ORDER BY id");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::string(ev[1][0].c_str()), "2");
  EXPECT_EQ(std::string(ev[1][1].c_str()), "3");
}

}  // namespace
}  // namespace kestrelon::shift
