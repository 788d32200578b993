// The employee service on a real database where the HTTP routes cannot show
// a fault: all-or-nothing changes, the site date, concurrent mappings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "employee/service.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::employee {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::MustExec;

// Drives Service directly against a fresh database. Every test starts from emptied tables with one
// admin user and one OPS department.
class EmployeeService : public ::testing::Test {
 protected:
  // One database and pool per suite; the per-test TRUNCATE keeps tests independent.
  static void SetUpTestSuite() { pool_ = testing::OpenPool(testing::FreshDatabase("employee_service")); }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    MustExec(*pool_,
             "TRUNCATE audit_events, attendance_recalc_requests, periods, punch_events, clock_raw_punch_state, "
             "clock_raw_punches, device_user_mappings, devices, employees, departments, users CASCADE");
    admin_.ID = MustExec(*pool_,
                         "INSERT INTO users (username, password_hash, full_name, role) VALUES ('boss', 'x', 'Boss', "
                         "'admin') RETURNING id::text")[0][0]
                    .c_str();
    admin_.Username = "boss";
    admin_.Role = "admin";
    dept_ = testing::InsertDepartment(*pool_, "OPS");
  }
  // A service in the site zone America/Jamaica (UTC-5) at a fixed time.
  Service ServiceAt(std::string_view now) const {
    const Instant t = testing::At(now);
    // The clock is a lambda returning the captured instant, so every call to Today() or "now"
    // inside the service sees the same moment.
    return Service(pool_, *Zone::Load("America/Jamaica"), [t] { return t; });
  }
  // The smallest employee that passes validation: code, names, OPS department and a hire date.
  static models::Employee Valid(const std::string& code) {
    models::Employee e;
    e.EmployeeCode = code;
    e.FirstName = "F";
    e.LastName = "L";
    e.DepartmentID = dept_;
    e.HireDate = testing::Day("2024-01-01");
    return e;
  }
  static int64_t Count(const std::string& sql) { return MustExec(*pool_, sql)[0][0].as<int64_t>(); }

  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::string dept_;
  // The admin's id comes from the row inserted in SetUp, so audit events by admin_ can name their
  // user.
  models::Actor admin_;
};

// The ghost's id matches no user, so writing its audit event fails. The test then checks that the
// punch, the void and the creation each roll back entirely, including their recalculation requests
// and mappings.
TEST_F(EmployeeService, AChangeItsRequestAndItsAuditEventCommitTogether) {
  const Service svc = ServiceAt("2026-05-04T15:00:00Z");
  const std::string emp = testing::InsertEmployee(*pool_, dept_, "E1");
  const std::string punch = MustExec(*pool_,
                                     "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
                                     "VALUES ($1, '2026-05-04T13:00:00Z', 'in', 'clock') RETURNING id::text",
                                     emp)[0][0]
                                .c_str();
  // An acting user the audit trail cannot name makes its event fail.
  const models::Actor ghost{"9a1b2c3d-0000-4000-8000-00000000dead", "ghost", "admin"};

  auto added = svc.AddManualPunch(ghost, At("2026-05-04T14:00:00Z"), "out", emp, "forgot");
  ASSERT_FALSE(added);
  // The error carries an "audit: " prefix, marking where the failure arose.
  EXPECT_TRUE(added.error().text().starts_with("audit: ")) << added.error().text();
  EXPECT_EQ(Count("SELECT count(*) FROM punch_events WHERE source = 'manual'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests"), 0);

  ASSERT_FALSE(svc.VoidPunch(ghost, "dup", punch));
  EXPECT_EQ(Count("SELECT count(*) FROM punch_events WHERE is_void"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests"), 0);

  // Creation with a clock code: a failed mapping step leaves no employee.
  auto created = svc.Create(ghost, "31", Valid("E2"));
  ASSERT_FALSE(created);
  // No field error: the failure comes from the clock-code step, not from validation of the
  // employee.
  EXPECT_EQ(FieldError(created.error()), nullptr);
  EXPECT_TRUE(created.error().text().starts_with("failed to map clock code: ")) << created.error().text();
  EXPECT_EQ(Count("SELECT count(*) FROM employees WHERE employee_code = 'E2'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 0);

  // The same operations by a known user land whole.
  ASSERT_TRUE(svc.AddManualPunch(admin_, At("2026-05-04T14:00:00Z"), "out", emp, "forgot"));
  ASSERT_TRUE(svc.VoidPunch(admin_, "dup", punch));
  // The manual punch and the void both mark 2026-05-04 for recalculation, so that day's dirty_seq
  // reaches 2.
  EXPECT_EQ(Count("SELECT dirty_seq FROM attendance_recalc_requests WHERE work_date = '2026-05-04'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 2);
}

TEST_F(EmployeeService, DatesAreSiteDates) {
  // 02:00 UTC on 5 May is 21:00 on 4 May at the site.
  const Service svc = ServiceAt("2026-05-05T02:00:00Z");
  EXPECT_EQ(FormatDate(svc.Today()), "2026-05-04");
  const std::string a = testing::InsertEmployee(*pool_, dept_, "EA");
  const std::string b = testing::InsertEmployee(*pool_, dept_, "EB");
  // Mapping code 8 to b while a holds it ends a's mapping on the day before the site date and
  // starts b's on the site date, 2026-05-04 rather than UTC's 5 May.
  ASSERT_TRUE(svc.MapClockUserCode(admin_, std::nullopt, "8", a));
  ASSERT_TRUE(svc.MapClockUserCode(admin_, std::nullopt, "8", b));
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings WHERE employee_id = '" + a +
                  "' AND valid_from = '1970-01-01' AND valid_to = '2026-05-03'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings WHERE employee_id = '" + b +
                  "' AND valid_from = '2026-05-04' AND valid_to IS NULL"),
            1);
  auto current = svc.GetByID(b);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->ClockUserCode, "8") << "the current code follows the site date";

  // A punch at 03:00 UTC belongs to the site's previous day.
  ASSERT_TRUE(svc.AddManualPunch(admin_, At("2026-05-04T03:00:00Z"), "in", a, "x"));
  EXPECT_EQ(Count("SELECT count(*) FROM attendance_recalc_requests WHERE work_date = '2026-05-03'"), 1);
  // Without a date, termination takes the site date.
  auto terminated = svc.SetStatus(admin_, "terminated", std::nullopt, "", a);
  ASSERT_TRUE(terminated);
  EXPECT_EQ(FormatDate(*terminated->TerminationDate), "2026-05-04");
}

TEST_F(EmployeeService, ConcurrentMappingsOfOneCodeFormOneChain) {
  const Service svc = ServiceAt("2026-05-04T15:00:00Z");
  const std::string a = testing::InsertEmployee(*pool_, dept_, "EA");
  const std::string b = testing::InsertEmployee(*pool_, dept_, "EB");
  // Hold the code's lock while the second mapping starts, so that it must
  // wait for the first instead of also finding the code free.
  auto first = pool_->Begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Exec("SELECT pg_advisory_xact_lock(hashtextextended('66', 31810))"));
  std::atomic<bool> done{false};
  Status second;
  // The mapping runs on its own thread, because it blocks until `first` commits.
  std::thread t([&] {
    second = svc.MapClockUserCode(admin_, std::nullopt, "66", b);
    done = true;
  });
  // Polls, at most 200 times 10 ms, until an ungranted advisory lock shows up in this database,
  // meaning the second mapping is now waiting.
  for (int i = 0;
       i < 200 && Count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = "
                        "(SELECT oid FROM pg_database WHERE datname = current_database())") == 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(done.load()) << "the second mapping waits for the code";
  // The first mapping is made inside the transaction that holds the lock, so nothing else can take
  // code 66 until the commit.
  ASSERT_TRUE(MapClockCodeTx(*first, admin_, std::nullopt, "66", a, svc.Today()));
  ASSERT_TRUE(first->Commit());
  t.join();
  ASSERT_TRUE(second) << second.error().text();
  // Ordered by creation: EA's mapping is closed the day before the site date, and EB's opens on it
  // with no end.
  auto chain = MustExec(*pool_,
                        "SELECT e.employee_code || ' ' || m.valid_from || '..' || COALESCE(m.valid_to::text, '') "
                        "FROM device_user_mappings m JOIN employees e ON e.id = m.employee_id ORDER BY m.created_at");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(std::string(chain[0][0].c_str()), "EA 1970-01-01..2026-05-03");
  EXPECT_EQ(std::string(chain[1][0].c_str()), "EB 2026-05-04..");
}

TEST_F(EmployeeService, ADuplicateCodeIsAConflictEvenWhenItSlipsPastTheCheck) {
  const Service svc = ServiceAt("2026-05-04T15:00:00Z");
  // An empty clock code creates no mapping.
  ASSERT_TRUE(svc.Create(admin_, "", Valid("E1")));
  auto second = svc.Create(admin_, "", Valid("E1"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrCodeTaken()));
  // A code inserted by a transaction that commits only after the check has
  // passed: the write waits for it, and the answer is still the conflict.
  auto e2 = svc.Create(admin_, "", Valid("E2"));
  ASSERT_TRUE(e2);
  // E8 tests creation and E9 tests updating e2. In each case the other transaction's insert is
  // uncommitted when the service checks, and commits 300 ms later.
  for (const std::string code : {"E8", "E9"}) {
    auto other = pool_->Begin();
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        other->Exec("INSERT INTO employees (employee_code, first_name, last_name, department_id, "
                    "employment_type, hire_date, status) VALUES ($1, 'F', 'L', $2, 'casual', '2024-01-01', "
                    "'active')",
                    code, dept_));
    std::thread commitLater([&] {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(other->Commit());
    });
    // Each run must end in ErrCodeTaken, not in a raw database error.
    auto r = code == "E8" ? svc.Create(admin_, "", Valid(code)) : svc.Update(admin_, e2->ID, Valid(code));
    commitLater.join();
    ASSERT_FALSE(r) << code;
    EXPECT_TRUE(Is(r.error(), ErrCodeTaken())) << code << ": " << r.error().text();
  }
  // The four rows are E1, E2 and the externally inserted E8 and E9. The refused create added
  // nothing, and the refused update left e2 as E2.
  EXPECT_EQ(Count("SELECT count(*) FROM employees"), 4);
}

}  // namespace
}  // namespace kestrelon::employee
