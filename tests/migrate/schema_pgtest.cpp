// The schema the migrations build: the published roster snapshot, the view
// period_attendance_facts, the unique keys that the programs' conflict rules
// rely on, and the seed rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/db.h"
#include "support/pg.h"

namespace kestrelon {
namespace {

// These ids match, character for character, the literals in the seed SQL and in the later scripts,
// so a change to one must be made to both.
constexpr char kDept[] = "00000000-0000-4000-8000-0000000000d1";
constexpr char kEmp[] = "00000000-0000-4000-8000-0000000000e1";
constexpr char kEmp2[] = "00000000-0000-4000-8000-0000000000e2";
constexpr char kDay[] = "00000000-0000-4000-8000-00000000005a";
constexpr char kNight[] = "00000000-0000-4000-8000-00000000005b";
constexpr char kSick[] = "00000000-0000-4000-8000-0000000000ac";
constexpr char kDevice[] = "00000000-0000-4000-8000-0000000000c1";
constexpr char kDevice2[] = "00000000-0000-4000-8000-0000000000c2";
constexpr char kPeriod[] = "00000000-0000-4000-8000-0000000000f1";

// One database is created and seeded for the whole suite, and every test writes into it. Each test
// therefore keeps to its own dates and rows, and a test that changes seed data, such as a
// template's start time, puts it back before it ends.
class Schema : public ::testing::Test {
 protected:
  // The DAY template leaves colour and segments NULL while NIGHT sets both, so the snapshot tests
  // can see how each kind reads back.
  static void SetUpTestSuite() {
    pool_ = testing::OpenPool(testing::FreshDatabase("schema"));
    Exec(R"sql(
      INSERT INTO departments (id, code, name) VALUES ('00000000-0000-4000-8000-0000000000d1', 'OPS', 'Operations');
      INSERT INTO employees (id, employee_code, first_name, last_name, department_id, employment_type, hire_date, status)
      VALUES ('00000000-0000-4000-8000-0000000000e1', 'E001', 'Ann', 'Lee', '00000000-0000-4000-8000-0000000000d1',
              'full_time', '2024-01-01', 'active'),
             ('00000000-0000-4000-8000-0000000000e2', 'E002', 'Bob', 'Ray', '00000000-0000-4000-8000-0000000000d1',
              'part_time', '2024-01-01', 'active');
      INSERT INTO shift_templates (id, code, name, shift_type, version, start_time, end_time, crosses_midnight,
                                   unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins,
                                   late_out_allowance_mins, expected_work_mins, color, is_active, valid_from, segments)
      VALUES ('00000000-0000-4000-8000-00000000005a', 'DAY', 'Day shift', 'day', 1, '08:00', '16:00', false,
              30, 5, 5, 60, 60, 450, NULL, true, '2024-01-01', NULL),
             ('00000000-0000-4000-8000-00000000005b', 'NIGHT', 'Night shift', 'night', 3, '22:00', '06:00', true,
              0, 0, 0, 0, 0, 480, '#000000', true, '2024-02-01', '[]');
      INSERT INTO absence_codes (id, code, name, expected_to_attend, export_code, is_active)
      VALUES ('00000000-0000-4000-8000-0000000000ac', 'SICK', 'Sick leave', false, 'SL', true);
      INSERT INTO devices (id, name, ip_address, tcp_port, device_code, is_active)
      VALUES ('00000000-0000-4000-8000-0000000000c1', 'Front', '10.0.0.5', 5010, 1, true),
             ('00000000-0000-4000-8000-0000000000c2', 'Back', '10.0.0.6', 5010, 2, true);
    )sql");
  }
  static void TearDownTestSuite() {
    pool_->Close();
    pool_.reset();
  }

  // Runs statements (simple protocol) in one transaction and commits.
  static void Exec(const std::string& sql) {
    // ExecMulti sends the whole script at once into the single transaction opened here. A failed
    // ASSERT returns only from this helper, so the calling test carries on.
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx) << tx.error().text();
    auto ok = tx->ExecMulti(sql);
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_TRUE(tx->Commit());
  }
  // Runs one statement on its own and returns the result.
  template <class... Args>
  static pqxx::result Query(const std::string& sql, Args&&... args) {
    // A failing statement is recorded as a non-fatal expectation naming its SQL, and an empty
    // result is returned so the caller keeps running.
    auto r = pool_->Exec(sql, std::forward<Args>(args)...);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r ? *r : pqxx::result();
  }
  // The SQLSTATE of one statement's failure ("" when it succeeds).
  template <class... Args>
  static std::string SqlState(const std::string& sql, Args&&... args) {
    // Unlike Query, a failure is the expected outcome here, so it is returned rather than
    // reported.
    auto r = pool_->Exec(sql, std::forward<Args>(args)...);
    return r ? "" : r.error().sqlstate();
  }
  static Json JsonOf(const pqxx::field& f) {
    // A SQL NULL becomes a JSON null, so a missing snapshot compares equal to Json().
    if (f.is_null()) return Json();
    auto j = ParseJson(f.c_str());
    EXPECT_TRUE(j) << f.c_str();
    return j ? *j : Json();
  }

  // Shared by every test through the static helpers; it is set in SetUpTestSuite and cleared in
  // TearDownTestSuite.
  static inline std::shared_ptr<db::Pool> pool_;
};

TEST_F(Schema, PublishingTakesTheSnapshotInTheSameStatement) {
  // A row inserted without published_at is a draft.
  auto ins = Query(
      "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, notes) "
      "VALUES ($1, '2025-03-03', $2, 'draft') RETURNING id, published_values",
      kEmp, kDay);
  ASSERT_EQ(ins.size(), 1u);
  const std::string id = ins[0][0].c_str();
  EXPECT_TRUE(ins[0][1].is_null()) << "a draft has no published values";

  // published_values is read from the RETURNING of the same UPDATE that sets published_at, so the
  // database fills it within that statement and not in a later one.
  auto pub = Query(
      "UPDATE roster_assignments SET published_at = now() WHERE id = $1 AND published_at IS NULL "
      "RETURNING published_values",
      id);
  ASSERT_EQ(pub.size(), 1u);
  const Json v = JsonOf(pub[0][0]);
  ASSERT_TRUE(v.is_object());

  std::set<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.insert(it.key());
  // Exactly these four keys are expected; an extra or missing key fails.
  EXPECT_EQ(keys, (std::set<std::string>{"shift_template_id", "is_day_off", "absence_code_id", "shift_snapshot"}));
  EXPECT_EQ(v["shift_template_id"], kDay);
  EXPECT_EQ(v["is_day_off"], false);
  EXPECT_TRUE(v["absence_code_id"].is_null());

  // The snapshot is the template row under the table's column names.
  const Json& snap = v["shift_snapshot"];
  ASSERT_TRUE(snap.is_object());
  std::set<std::string> snap_keys, columns;
  for (auto it = snap.begin(); it != snap.end(); ++it) snap_keys.insert(it.key());
  // Comparing against information_schema ties the snapshot to the live table, so a new column on
  // shift_templates must also appear in the snapshot.
  for (const auto& row : Query("SELECT column_name FROM information_schema.columns "
                               "WHERE table_schema = 'public' AND table_name = 'shift_templates'"))
    columns.insert(row[0].c_str());
  EXPECT_EQ(snap_keys, columns);
  EXPECT_TRUE(snap_keys.count("valid_from") && snap_keys.count("created_at"));
  EXPECT_EQ(snap["id"], kDay);
  EXPECT_EQ(snap["code"], "DAY");
  // Times come back as HH:MM:SS text and dates as YYYY-MM-DD.
  EXPECT_EQ(snap["start_time"], "08:00:00");
  EXPECT_EQ(snap["end_time"], "16:00:00");
  EXPECT_EQ(snap["unpaid_break_mins"], 30);
  EXPECT_EQ(snap["expected_work_mins"], 450);
  EXPECT_EQ(snap["valid_from"], "2024-01-01");
  EXPECT_TRUE(snap["created_at"].is_string());
  // Null colour and segments read as a template reads back.
  EXPECT_EQ(snap["color"], "#3B82F6");
  EXPECT_EQ(snap["segments"], Json::array());
}

TEST_F(Schema, DraftEditsKeepThePublishedValues) {
  // Inserting with published_at already set publishes within the same statement.
  auto ins = Query(
      "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, published_at) "
      "VALUES ($1, '2025-03-04', $2, now()) RETURNING id, published_values",
      kEmp, kDay);
  ASSERT_EQ(ins.size(), 1u);
  const std::string id = ins[0][0].c_str();
  // An insert that is already published carries its snapshot at once.
  const Json published = JsonOf(ins[0][1]);
  ASSERT_TRUE(published.is_object());
  EXPECT_EQ(published["shift_template_id"], kDay);

  // Re-reads the stored values on each call, because the updates below change the row.
  auto values = [&] {
    return JsonOf(Query("SELECT published_values FROM roster_assignments WHERE id = $1", id)[0][0]);
  };

  // The save step: new draft content clears published_at.
  Query("UPDATE roster_assignments SET shift_template_id = $2, notes = 'swap', published_at = NULL WHERE id = $1", id,
        kNight);
  EXPECT_EQ(values(), published);
  // Another draft edit, and a change of the template itself after publication.
  Query("UPDATE roster_assignments SET shift_template_id = NULL, absence_code_id = $2 WHERE id = $1", id, kSick);
  Query("UPDATE shift_templates SET start_time = '09:00', version = version + 1 WHERE id = $1", kDay);
  EXPECT_EQ(values(), published);
  EXPECT_EQ(values()["shift_snapshot"]["start_time"], "08:00:00");

  // Publishing again takes the current draft columns.
  Query("UPDATE roster_assignments SET published_at = now() WHERE id = $1", id);
  Json v = values();
  EXPECT_TRUE(v["shift_template_id"].is_null());
  EXPECT_EQ(v["absence_code_id"], kSick);
  EXPECT_EQ(v["is_day_off"], false);
  EXPECT_TRUE(v["shift_snapshot"].is_null());

  // A publication stamped over an earlier one (a new time) refreshes as well;
  // the same time written again does not.
  Query("UPDATE roster_assignments SET absence_code_id = NULL, is_day_off = true WHERE id = $1", id);
  EXPECT_EQ(values()["absence_code_id"], kSick);
  // A different published_at value counts as a new publication and refreshes from the current
  // columns.
  Query("UPDATE roster_assignments SET published_at = published_at + interval '1 minute' WHERE id = $1", id);
  v = values();
  EXPECT_EQ(v["is_day_off"], true);
  EXPECT_TRUE(v["absence_code_id"].is_null());

  // Puts DAY back to the seeded 08:00 so later snapshots in the shared database read as before;
  // the version bump is not undone.
  Query("UPDATE shift_templates SET start_time = '08:00' WHERE id = $1", kDay);
}

TEST_F(Schema, UpsertPublishAndSaveFollowTheSameRule) {
  // The save's upsert: a conflicting row is overwritten and turned into a draft.
  const std::string upsert =
      "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, published_at) "
      "VALUES ($1, '2025-03-05', $2, false, $3::timestamptz) "
      "ON CONFLICT (employee_id, work_date) DO UPDATE SET shift_template_id = EXCLUDED.shift_template_id, "
      "published_at = EXCLUDED.published_at RETURNING published_values";
  // The first call inserts a row published at a fixed time with the NIGHT template, whose explicit
  // colour is kept in the snapshot.
  auto first = Query(upsert, kEmp2, kNight, std::optional<std::string>("2025-03-01T10:00:00Z"));
  ASSERT_EQ(first.size(), 1u);
  const Json published = JsonOf(first[0][0]);
  EXPECT_EQ(published["shift_snapshot"]["code"], "NIGHT");
  EXPECT_EQ(published["shift_snapshot"]["crosses_midnight"], true);
  EXPECT_EQ(published["shift_snapshot"]["color"], "#000000");

  // An empty optional binds as NULL, so the conflict update swaps in DAY and clears published_at;
  // the stored values must still equal NIGHT's publication.
  auto draft = Query(upsert, kEmp2, kDay, std::optional<std::string>());
  EXPECT_EQ(JsonOf(draft[0][0]), published);
}

TEST_F(Schema, PeriodAttendanceFactsColumns) {
  // The full list is compared in ordinal order, so a renamed, reordered, added or retyped column
  // fails.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"locked_by_period_id", "uuid"},
      {"employee_code", "text"},
      {"full_name", "text"},
      {"department_code", "text"},
      {"work_date", "date"},
      {"day_of_week", "text"},
      {"shift_code", "text"},
      {"worked_minutes", "integer"},
      {"rounded_worked_minutes", "integer"},
      {"break_minutes", "integer"},
      {"late_minutes", "integer"},
      {"early_out_minutes", "integer"},
      {"is_absent", "boolean"},
      {"day_status", "text"},
      {"absence_code", "text"},
      {"ot_daily_minutes", "integer"},
      {"ot_weekly_minutes", "integer"},
      {"ot_holiday_minutes", "integer"},
      {"total_overtime_minutes", "integer"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& row : Query("SELECT column_name, data_type FROM information_schema.columns "
                               "WHERE table_schema = 'public' AND table_name = 'period_attendance_facts' "
                               "ORDER BY ordinal_position"))
    got.emplace_back(row[0].c_str(), row[1].c_str());
  EXPECT_EQ(got, want);
}

TEST_F(Schema, PeriodAttendanceFactsRows) {
  // Three days locked by one period and one unlocked day, with overtime rows in each approval
  // state.
  Exec(std::string(R"sql(
    INSERT INTO periods (id, name, start_date, end_date, status)
    VALUES ('00000000-0000-4000-8000-0000000000f1', 'April', '2025-04-01', '2025-04-30', 'locked');
    -- Locked by the period: a worked day with overtime, an absence day, a stub.
    INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, worked_minutes,
                                 rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes,
                                 locked, locked_by_period_id)
    VALUES ('00000000-0000-4000-8000-0000000000e1', '2025-04-07', 'late', '00000000-0000-4000-8000-00000000005a',
            545, 540, 30, 12, 0, true, '00000000-0000-4000-8000-0000000000f1');
    INSERT INTO attendance_days (employee_id, work_date, day_status, absence_code_id, is_absent, locked,
                                 locked_by_period_id)
    VALUES ('00000000-0000-4000-8000-0000000000e1', '2025-04-08', 'absence_code',
            '00000000-0000-4000-8000-0000000000ac', true, true, '00000000-0000-4000-8000-0000000000f1');
    INSERT INTO attendance_days (employee_id, work_date, day_status, locked, locked_by_period_id)
    VALUES ('00000000-0000-4000-8000-0000000000e2', '2025-04-09', 'locked', true,
            '00000000-0000-4000-8000-0000000000f1');
    -- Not locked: never a fact.
    INSERT INTO attendance_days (employee_id, work_date, day_status, worked_minutes)
    VALUES ('00000000-0000-4000-8000-0000000000e2', '2025-05-02', 'present', 480);
    INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, status)
    VALUES ('00000000-0000-4000-8000-0000000000e1', '2025-04-07', 'DAILY', 40, 30, 'approved'),
           ('00000000-0000-4000-8000-0000000000e1', '2025-04-07', 'WEEKLY', 20, 20, 'auto_approved'),
           ('00000000-0000-4000-8000-0000000000e1', '2025-04-07', 'HOLIDAY', 60, 60, 'flagged'),
           ('00000000-0000-4000-8000-0000000000e1', '2025-04-07', 'PRE_SHIFT', 15, 15, 'approved'),
           ('00000000-0000-4000-8000-0000000000e1', '2025-04-07', 'POST_SHIFT', 25, 0, 'rejected'),
           ('00000000-0000-4000-8000-0000000000e1', '2025-04-08', 'HOLIDAY', 90, 90, 'approved'),
           ('00000000-0000-4000-8000-0000000000e2', '2025-05-02', 'DAILY', 30, 30, 'approved');
  )sql"));

  // Only rows locked by this period are selected, sorted so the expected table can be listed in a
  // fixed order.
  auto rows = Query(
      "SELECT employee_code, full_name, department_code, work_date::text, day_of_week, shift_code, "
      "worked_minutes, rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes, is_absent, "
      "day_status, absence_code, ot_daily_minutes, ot_weekly_minutes, ot_holiday_minutes, total_overtime_minutes "
      "FROM period_attendance_facts WHERE locked_by_period_id = $1 ORDER BY employee_code, work_date",
      kPeriod);
  std::vector<std::vector<std::string>> got;
  for (const auto& row : rows) {
    std::vector<std::string> fields;
    // NULL is spelled out so it cannot be mistaken for an empty text value.
    for (const auto& f : row) fields.push_back(f.is_null() ? "NULL" : f.c_str());
    got.push_back(fields);
  }
  // In the first row, ot_daily is the approved 30 rather than the flagged 40, and weekly 20 counts
  // as auto_approved. The flagged HOLIDAY 60 gives 0, and the total of 65 is 30 + 20 + 15, where
  // 15 is the approved PRE_SHIFT with no column of its own. Days without a template have a NULL
  // shift_code, minutes never given read as 0, and full_name joins first and last name with a
  // space.
  const std::vector<std::vector<std::string>> want = {
      {"E001", "Ann Lee", "OPS", "2025-04-07", "Monday", "DAY", "545", "540", "30", "12", "0", "f", "late", "NULL",
       "30", "20", "0", "65"},
      {"E001", "Ann Lee", "OPS", "2025-04-08", "Tuesday", "NULL", "0", "0", "0", "0", "0", "t", "absence_code", "SICK",
       "0", "0", "90", "90"},
      {"E002", "Bob Ray", "OPS", "2025-04-09", "Wednesday", "NULL", "0", "0", "0", "0", "0", "f", "locked", "NULL", "0",
       "0", "0", "0"},
  };
  EXPECT_EQ(got, want);
  // The whole view holds only these three rows, so the unlocked May day and its approved overtime
  // stay out.
  EXPECT_EQ(std::string(Query("SELECT count(*) FROM period_attendance_facts")[0][0].c_str()), "3");
}

TEST_F(Schema, UniqueKeysRelyOnByTheWriters) {
  // Raw punch 9001 with its state row, plus a closed outage on the first device, set up the
  // conflicts below.
  Exec(std::string(R"sql(
    INSERT INTO clock_raw_punches (id, device_id, clock_user_code, record_time, punch_type, punch_state, raw_hash)
    VALUES (9001, '00000000-0000-4000-8000-0000000000c1', '1042', '2025-06-01T08:00:00Z', 0, 0,
            'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa');
    INSERT INTO clock_raw_punch_state (raw_punch_id) VALUES (9001);
    INSERT INTO device_poll_outages (device_id, started_at, ended_at)
    VALUES ('00000000-0000-4000-8000-0000000000c1', '2025-06-01T00:00:00Z', '2025-06-01T01:00:00Z');
  )sql"));
  // A state row inserted with only its punch id starts as pending.
  EXPECT_EQ(std::string(
                Query("SELECT compilation_status FROM clock_raw_punch_state WHERE raw_punch_id = 9001")[0][0].c_str()),
            "pending");

  struct Case {
    std::string name;
    std::string sql;
    std::string sqlstate;  // "" when the statement must succeed
  };
  // Leaving ended_at out makes the outage open.
  const std::string open_outage =
      "INSERT INTO device_poll_outages (device_id, started_at) VALUES ('" + std::string(kDevice) + "', now())";
  const std::string open_outage2 =
      "INSERT INTO device_poll_outages (device_id, started_at) VALUES ('" + std::string(kDevice2) + "', now())";
  const std::string event =
      "INSERT INTO punch_events (raw_punch_id, employee_id, punch_time, direction, source) "
      "VALUES (9001, '" +
      std::string(kEmp) + "', '2025-06-01T08:00:00Z', 'in', 'clock')";
  const std::string manual =
      "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
      "VALUES ('" +
      std::string(kEmp) + "', '2025-06-01T09:00:00Z', 'out', 'manual')";
  // Same hash as punch 9001 but on the other device with different fields, so only the hash can
  // cause the refusal.
  const std::string raw =
      "INSERT INTO clock_raw_punches (device_id, clock_user_code, record_time, punch_type, punch_state, raw_hash) "
      "VALUES ('" +
      std::string(kDevice2) +
      "', '7', '2025-06-02T08:00:00Z', 1, 0, "
      "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')";
  // Order matters: each duplicate case fails only because the setup or an earlier case in this
  // list already succeeded with the same key.
  const std::vector<Case> cases = {
      // One open outage per device; closed ones do not count, other devices are independent.
      {"first open outage", open_outage, ""},
      {"second open outage", open_outage, "23505"},
      {"open outage on another device", open_outage2, ""},
      {"the poller's conflict target",
       open_outage + " ON CONFLICT (device_id) WHERE ended_at IS NULL DO UPDATE SET last_error = 'again'", ""},
      // One punch event per raw punch; manual punches have none and may repeat.
      {"first event of a raw punch", event, ""},
      {"second event of the raw punch", event, "23505"},
      {"compilers' conflict target", event + " ON CONFLICT (raw_punch_id) WHERE raw_punch_id IS NOT NULL DO NOTHING",
       ""},
      {"manual punch", manual, ""},
      {"another manual punch", manual, ""},
      // Duplicate receptions of a punch are refused by raw_hash.
      {"duplicate raw hash", raw, "23505"},
      {"ledger conflict target", raw + " ON CONFLICT (raw_hash) DO NOTHING", ""},
      // The other upserts' conflict targets exist.
      {"recalc request upsert",
       "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq) VALUES ('" + std::string(kEmp) +
           "', '2025-06-01', 1) ON CONFLICT (employee_id, work_date) DO UPDATE SET "
           "dirty_seq = attendance_recalc_requests.dirty_seq + 1, requested_at = now()",
       ""},
      {"overtime flag upsert",
       "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, status) "
       "VALUES ('" +
           std::string(kEmp) +
           "', '2025-06-01', 'DAILY', 10, 0, 'flagged') "
           "ON CONFLICT (employee_id, work_date, category_code) DO UPDATE SET flagged_minutes = "
           "EXCLUDED.flagged_minutes",
       ""},
      {"duplicate employee code",
       "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
       "status) VALUES ('E001', 'X', 'Y', '" +
           std::string(kDept) + "', 'full_time', '2024-01-01', 'active')",
       "23505"},
      // No two pay periods share a date.
      {"period", "INSERT INTO periods (name, start_date, end_date) VALUES ('June', '2025-06-01', '2025-06-30')", ""},
      {"period touching the last day",
       "INSERT INTO periods (name, start_date, end_date) VALUES ('July', '2025-06-30', '2025-07-31')", "23P01"},
      {"period from the next day",
       "INSERT INTO periods (name, start_date, end_date) VALUES ('July', '2025-07-01', '2025-07-31')", ""},
      // At most one observed holiday per date.
      {"observed holiday", "INSERT INTO holidays (date, name, is_observed) VALUES ('2025-12-25', 'Christmas', true)",
       ""},
      {"second observed holiday",
       "INSERT INTO holidays (date, name, is_observed) VALUES ('2025-12-25', 'Christmas 2', true)", "23505"},
      {"unobserved holiday on that date",
       "INSERT INTO holidays (date, name, is_observed) VALUES ('2025-12-25', 'Christmas 3', false)", ""},
  };
  // Each case runs as its own statement through the pool, so a refused one leaves earlier
  // successes in place for later cases. For example, July starting 2025-06-30 shares a day with
  // June and is refused with 23P01, while July starting 07-01 is accepted.
  for (const auto& c : cases) EXPECT_EQ(SqlState(c.sql), c.sqlstate) << c.name;

  // One open outage per device; the closed setup row is not counted.
  EXPECT_EQ(std::string(Query("SELECT count(*) FROM device_poll_outages WHERE ended_at IS NULL")[0][0].c_str()), "2");
  // The upsert with the poller's conflict target updated the existing open row instead of adding
  // one.
  EXPECT_EQ(std::string(Query("SELECT last_error FROM device_poll_outages WHERE device_id = $1 AND ended_at IS NULL",
                              kDevice)[0][0]
                            .c_str()),
            "again");
  // Of the three event inserts for 9001, only the first stored a row.
  EXPECT_EQ(std::string(Query("SELECT count(*) FROM punch_events WHERE raw_punch_id = 9001")[0][0].c_str()), "1");
}

TEST_F(Schema, DefaultsAndSeeds) {
  // Identifiers come from the database: random UUIDs and ascending audit ids.
  auto a = Query(
      "INSERT INTO audit_events (actor_username, action, entity_type, entity_id) "
      "VALUES ('system', 'test.one', 'test', 'x'), ('system', 'test.two', 'test', 'y') RETURNING id, created_at");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_LT(a[0][0].as<int64_t>(), a[1][0].as<int64_t>());
  auto d = Query("INSERT INTO departments (code, name) VALUES ('X', 'X') RETURNING id, is_active");
  // 36 characters is the hyphenated text form of a UUID, and departments default to active.
  EXPECT_EQ(std::string(d[0][0].c_str()).size(), 36u);
  EXPECT_EQ(std::string(d[0][1].c_str()), "t");

  // The recalculation queue: a new request is pending, processed_seq starts at 0.
  auto q = Query(
      "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq) VALUES ($1, '2025-08-01', 1) "
      "RETURNING processed_seq, dirty_seq > processed_seq",
      kEmp2);
  EXPECT_EQ(std::string(q[0][0].c_str()), "0");
  EXPECT_EQ(std::string(q[0][1].c_str()), "t");

  // The week starts on Monday; its bare text is a day number.
  EXPECT_EQ(std::string(Query("SELECT value #>> '{}' FROM settings WHERE key = 'week_start_day'")[0][0].c_str()), "1");
  // The seeded policy equals the built-in defaults and applies to any date.
  auto p = Query(
      "SELECT grace_in_mins, grace_out_mins, rounding_rule, early_in_allowance_mins, late_out_allowance_mins, "
      "duplicate_window_seconds, absence_cutoff_hours FROM attendance_policies WHERE valid_from <= '2000-01-01' "
      "ORDER BY valid_from DESC, version DESC LIMIT 1");
  ASSERT_EQ(p.size(), 1u);
  std::vector<std::string> got;
  for (const auto& f : p[0]) got.push_back(f.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"15", "15", "none", "120", "240", "60", "4"}));
}

}  // namespace
}  // namespace kestrelon
