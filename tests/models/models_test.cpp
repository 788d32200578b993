// JSON form of the shared records: member order, members left out when empty,
// dates at midnight UTC, the password hash, and request decoding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/models.h"

namespace kestrelon::models {
namespace {

using namespace std::chrono;

// The decode test feeds an upper-case copy of kID2 and expects this exact lower-case text back, so
// both IDs must stay in lower-case canonical form.
const std::string kID = "0b6f3a5e-8a57-4b8e-9f0e-1d2c3b4a5f60";
const std::string kID2 = "7f1e2d3c-4b5a-4968-8776-655443322110";
// The time carries a millisecond part so the written form shows a fraction: 2026-03-14 plus 9h 26m
// 53.589s is expected as "2026-03-14T09:26:53.589Z".
const Instant kTime = Instant(sys_days(year{2026} / 3 / 14)) + hours{9} + minutes{26} + seconds{53} + milliseconds{589};
// A bare calendar day with no time of day, which ToJson writes as midnight UTC.
const Date kDay = sys_days(year{2026} / 1 / 5);

// The expected key lists are not alphabetical, so this comparison only passes if Json iterates
// members in the order ToJson wrote them.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every field is set, optional ones included, so ToJson must write every member; the order test
// and the round trip both rely on nothing being left empty.
Employee FullEmployee() {
  Employee e;
  e.ID = kID;
  e.EmployeeCode = "E001";
  e.FirstName = "Ann";
  e.LastName = "Lee";
  e.PreferredName = "Annie";
  e.DepartmentID = kID2;
  e.PositionID = kID2;
  e.EmploymentType = "full_time";
  e.HireDate = kDay;
  e.TerminationDate = kDay;
  e.Status = "active";
  e.WorkEmail = "ann@example.com";
  e.WorkPhone = "555";
  e.Notes = "n";
  e.CreatedAt = e.UpdatedAt = kTime;
  e.DepartmentName = "Ops";
  e.DepartmentCode = "OPS";
  e.PositionName = "Lead";
  e.ClockUserCode = "17";
  return e;
}

// A negative drift value is used so that a signed number is carried through encoding and the round
// trip unchanged.
Device FullDevice() {
  Device d;
  d.ID = kID;
  d.Name = "Gate";
  d.IPAddress = "10.0.0.5";
  d.TCPPort = 5010;
  d.DeviceCode = 1;
  d.SerialNumber = "SN";
  d.LocationLabel = "Front";
  d.IsActive = true;
  d.LastPolledAt = d.LastSuccessfulPollAt = d.ClockTime = kTime;
  d.LastError = "timeout";
  d.TimeDriftSeconds = -3;
  d.FirmwareVersion = "1.2";
  d.UserCount = 4;
  d.RecordCount = 9;
  d.CreatedAt = d.UpdatedAt = kTime;
  return d;
}

// Two segments are given so that "segments" is written as a non-empty list; it is the only member
// an empty ShiftTemplate leaves out.
ShiftTemplate FullShift() {
  ShiftTemplate t;
  t.Segments = {{"07:00", "11:00"}, {"12:00", "16:00"}};
  t.ID = kID;
  t.Code = "DAY";
  t.Name = "Day";
  t.ShiftType = "split";
  t.Version = 2;
  t.StartTime = "07:00";
  t.EndTime = "16:00";
  t.CrossesMidnight = true;
  t.UnpaidBreakMins = 60;
  t.GraceInMins = 5;
  t.GraceOutMins = 5;
  t.EarlyInAllowanceMins = 15;
  t.LateOutAllowanceMins = 15;
  t.ExpectedWorkMins = 480;
  t.Color = "#3B82F6";
  t.IsActive = true;
  t.ValidFrom = kDay;
  t.CreatedAt = kTime;
  return t;
}

// PublishedValues holds a JSON snapshot rather than text, so it must be written as a nested
// object, not a string.
RosterAssignment FullAssignment() {
  RosterAssignment a;
  a.PublishedValues = Json{{"is_day_off", false}};
  a.ID = kID;
  a.EmployeeID = kID2;
  a.WorkDate = kDay;
  a.ShiftTemplateID = kID2;
  a.IsDayOff = true;
  a.AbsenceCodeID = kID2;
  a.Notes = "n";
  a.PublishedAt = kTime;
  a.CreatedAt = kTime;
  a.EmployeeName = "Ann Lee";
  a.EmployeeCode = "E001";
  a.ShiftCode = "DAY";
  a.ShiftName = "Day";
  a.AbsenceCode = "SICK";
  return a;
}

OvertimeFlag FullFlag() {
  OvertimeFlag f;
  f.ID = kID;
  f.EmployeeID = kID2;
  f.WorkDate = kDay;
  f.CategoryCode = "DAILY";
  f.RuleID = kID2;
  f.FlaggedMinutes = 30;
  f.ApprovedMinutes = 15;
  f.Status = "approved";
  f.DecisionReason = "ok";
  f.DecidedBy = kID2;
  f.DecidedAt = kTime;
  f.CreatedAt = kTime;
  f.EmployeeName = "Ann Lee";
  f.EmployeeCode = "E001";
  f.RuleName = "Daily";
  return f;
}

// Each detail list gets one default-built element so the array members are non-empty and appear in
// the output; OvertimeFlags reuses a full flag.
AttendanceDay FullDay() {
  AttendanceDay d;
  d.ID = kID;
  d.EmployeeID = kID2;
  d.WorkDate = kDay;
  d.DayStatus = "present";
  // The chained assignment gives all five optional references the same ID, which is enough for
  // each to be written.
  d.ShiftTemplateID = d.AbsenceCodeID = d.LockedByPeriodID = d.PrevDayID = d.NextDayID = kID2;
  d.FirstIn = d.LastOut = kTime;
  d.WorkedMinutes = d.RoundedWorkedMinutes = 480;
  d.BreakMinutes = 60;
  d.LateMinutes = 3;
  d.EarlyOutMinutes = 2;
  d.IsAbsent = d.Locked = true;
  d.UpdatedAt = kTime;
  d.EmployeeCode = "E001";
  d.EmployeeName = "Ann Lee";
  d.DepartmentName = "Ops";
  d.ShiftCode = "DAY";
  d.AbsenceCode = "SICK";
  d.ScheduledStartTime = "07:00";
  d.ScheduledEndTime = "16:00";
  d.Sessions.emplace_back();
  d.Exceptions.emplace_back();
  d.Punches.emplace_back();
  d.Adjustments.emplace_back();
  d.OvertimeFlags.push_back(FullFlag());
  d.AuditEvents.emplace_back();
  return d;
}

// The profile carries one column and one code map so that "columns" and "code_maps" are written;
// the column is also reused for the ExportProfileColumn case.
ExportProfile FullProfile() {
  ExportProfile p;
  p.ID = kID;
  p.Name = "Payroll";
  p.Description = "d";
  p.TargetSystem = "acme";
  p.Version = 3;
  p.Granularity = "daily";
  p.Delimiter = ",";
  p.QuoteChar = "\"";
  p.LineEnding = "crlf";
  p.Encoding = "utf-8";
  p.IncludeHeader = p.IncludeFooter = p.IsActive = p.IsDefault = true;
  p.DateFormat = "2006-01-02";
  p.TimeFormat = "15:04";
  p.DurationFormat = "minutes";
  p.CreatedAt = p.UpdatedAt = kTime;
  ExportProfileColumn c;
  c.ID = kID2;
  c.ExportProfileID = kID;
  c.ColumnOrder = 1;
  c.HeaderLabel = "Code";
  c.SourceField = "employee_code";
  c.ConstantValue = "X";
  c.FormatPattern = "%s";
  c.PaddingWidth = 6;
  c.DefaultValue = "-";
  p.Columns = {c};
  // ExportCodeMap is built positionally, so these five values follow its field order.
  p.CodeMaps = {ExportCodeMap{kID2, kID, "absence", "SICK", "S1"}};
  return p;
}

// The hash ends in a recognizable substring so PasswordHashIsNeverWritten can search the whole
// output text for any trace of it.
User FullUser() {
  User u;
  u.ID = kID;
  u.Username = "ann";
  u.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuSecretHashValue";
  u.FullName = "Ann Lee";
  u.Email = "ann@example.com";
  u.Role = "admin";
  u.Status = "active";
  u.FirstLogin = true;
  u.FailedLogins = 2;
  u.LockedUntil = kTime;
  u.CreatedAt = u.UpdatedAt = kTime;
  return u;
}

// The twelve values are positional and must follow AuditEvent's field order; the two JSON texts
// are plain strings, checked later to be written as strings, not objects.
AuditEvent FullAuditEvent() {
  return AuditEvent{7,          kID,          "ann",        "department.create", "department",
                    kID2,       R"({"a":1})", R"({"b":2})", "because",           "req",
                    "10.0.0.9", kTime};
}

// Each case builds its JSON lazily, so a constructor that fails reports under the trace of its own
// case.
struct OrderCase {
  std::string name;
  std::function<Json()> full;
  std::function<Json()> empty;
  std::vector<std::string> keys;    // every member, in order
  std::vector<std::string> always;  // the members an empty record still writes
};

// The difference between keys and always is the set of members written only when filled; for
// RosterAssignment that is published_values, the optional references, notes, published_at and the
// joined names.
std::vector<OrderCase> OrderCases() {
  return {
      {"Employee",
       [] { return ToJson(FullEmployee()); },
       [] { return ToJson(Employee{}); },
       {"id",
        "employee_code",
        "first_name",
        "last_name",
        "preferred_name",
        "department_id",
        "position_id",
        "employment_type",
        "hire_date",
        "termination_date",
        "status",
        "work_email",
        "work_phone",
        "notes",
        "created_at",
        "updated_at",
        "department_name",
        "department_code",
        "position_name",
        "clock_user_code"},
       {"id", "employee_code", "first_name", "last_name", "department_id", "employment_type", "hire_date", "status",
        "created_at", "updated_at"}},
      {"Device",
       [] { return ToJson(FullDevice()); },
       [] { return ToJson(Device{}); },
       {"id", "name", "ip_address", "tcp_port", "device_code", "serial_number", "location_label", "is_active",
        "last_polled_at", "last_successful_poll_at", "last_error", "clock_time", "time_drift_seconds",
        "firmware_version", "user_count", "record_count", "created_at", "updated_at"},
       {"id", "name", "ip_address", "tcp_port", "device_code", "is_active", "time_drift_seconds", "user_count",
        "record_count", "created_at", "updated_at"}},
      {"ShiftTemplate",
       [] { return ToJson(FullShift()); },
       [] { return ToJson(ShiftTemplate{}); },
       {"segments", "id", "code", "name", "shift_type", "version", "start_time", "end_time", "crosses_midnight",
        "unpaid_break_mins", "grace_in_mins", "grace_out_mins", "early_in_allowance_mins", "late_out_allowance_mins",
        "expected_work_mins", "color", "is_active", "valid_from", "created_at"},
       {"id", "code", "name", "shift_type", "version", "start_time", "end_time", "crosses_midnight",
        "unpaid_break_mins", "grace_in_mins", "grace_out_mins", "early_in_allowance_mins", "late_out_allowance_mins",
        "expected_work_mins", "color", "is_active", "valid_from", "created_at"}},
      {"RosterAssignment",
       [] { return ToJson(FullAssignment()); },
       [] { return ToJson(RosterAssignment{}); },
       {"published_values", "id", "employee_id", "work_date", "shift_template_id", "is_day_off", "absence_code_id",
        "notes", "published_at", "created_at", "employee_name", "employee_code", "shift_code", "shift_name",
        "absence_code"},
       {"id", "employee_id", "work_date", "is_day_off", "created_at"}},
      {"AttendanceDay",
       [] { return ToJson(FullDay()); },
       [] { return ToJson(AttendanceDay{}); },
       {"id",
        "employee_id",
        "work_date",
        "day_status",
        "shift_template_id",
        "absence_code_id",
        "first_in",
        "last_out",
        "worked_minutes",
        "rounded_worked_minutes",
        "break_minutes",
        "late_minutes",
        "early_out_minutes",
        "is_absent",
        "locked",
        "locked_by_period_id",
        "updated_at",
        "employee_code",
        "employee_name",
        "department_name",
        "shift_code",
        "absence_code",
        "scheduled_start_time",
        "scheduled_end_time",
        "sessions",
        "exceptions",
        "punches",
        "adjustments",
        "overtime_flags",
        "audit_events",
        "prev_day_id",
        "next_day_id"},
       {"id", "employee_id", "work_date", "day_status", "worked_minutes", "rounded_worked_minutes", "break_minutes",
        "late_minutes", "early_out_minutes", "is_absent", "locked", "updated_at"}},
      {"OvertimeFlag",
       [] { return ToJson(FullFlag()); },
       [] { return ToJson(OvertimeFlag{}); },
       {"id", "employee_id", "work_date", "category_code", "rule_id", "flagged_minutes", "approved_minutes", "status",
        "decision_reason", "decided_by", "decided_at", "created_at", "employee_name", "employee_code", "rule_name"},
       {"id", "employee_id", "work_date", "category_code", "flagged_minutes", "approved_minutes", "status",
        "created_at"}},
      {"ExportProfile",
       [] { return ToJson(FullProfile()); },
       [] { return ToJson(ExportProfile{}); },
       {"id",          "name",        "description",     "target_system", "version",        "granularity",
        "delimiter",   "quote_char",  "line_ending",     "encoding",      "include_header", "include_footer",
        "date_format", "time_format", "duration_format", "is_active",     "is_default",     "created_at",
        "updated_at",  "columns",     "code_maps"},
       {"id", "name", "version", "granularity", "delimiter", "quote_char", "line_ending", "encoding", "include_header",
        "include_footer", "date_format", "time_format", "duration_format", "is_active", "is_default", "created_at",
        "updated_at"}},
      {"ExportProfileColumn",
       [] { return ToJson(FullProfile().Columns[0]); },
       [] { return ToJson(ExportProfileColumn{}); },
       {"id", "export_profile_id", "column_order", "header_label", "source_field", "constant_value", "format_pattern",
        "padding_width", "default_value"},
       {"id", "export_profile_id", "column_order", "header_label", "source_field"}},
      {"User",
       [] { return ToJson(FullUser()); },
       [] { return ToJson(User{}); },
       {"id", "username", "full_name", "email", "role", "status", "first_login", "failed_logins", "locked_until",
        "created_at", "updated_at"},
       {"id", "username", "full_name", "email", "role", "status", "first_login", "failed_logins", "created_at",
        "updated_at"}},
      {"AuditEvent",
       [] { return ToJson(FullAuditEvent()); },
       [] { return ToJson(AuditEvent{}); },
       {"id", "actor_id", "actor_username", "action", "entity_type", "entity_id", "previous_values", "new_values",
        "reason", "request_id", "ip_address", "created_at"},
       {"id", "actor_username", "action", "entity_type", "entity_id", "created_at"}},
  };
}

TEST(RecordJson, MembersInFieldOrderAndEmptyOnesLeftOut) {
  for (const auto& c : OrderCases()) {
    // Labels any failure with the record type, since every case runs inside one loop.
    SCOPED_TRACE(c.name);
    // The full record must produce exactly these members in exactly this order; an extra, missing
    // or moved member fails.
    EXPECT_EQ(Keys(c.full()), c.keys);
    // A default-built record must still write every always member, and nothing else.
    EXPECT_EQ(Keys(c.empty()), c.always);
  }
}

TEST(RecordJson, OptionalMembersOfAbsentValues) {
  // A manual punch has no raw punch; an employee without a position has no
  // position_id member at all (not null).
  PunchEvent manual;
  manual.ID = kID;
  manual.Source = "manual";
  // With no RawPunchID the member is left out entirely rather than written as null.
  EXPECT_FALSE(ToJson(manual).contains("raw_punch_id"));
  manual.RawPunchID = 42;
  // Once set, the raw punch ID is written as a JSON number.
  EXPECT_EQ(ToJson(manual)["raw_punch_id"], 42);

  Employee e = FullEmployee();
  // Clearing the two optional fields must remove their members, even though every other field
  // stays filled.
  e.PositionID.reset();
  e.TerminationDate.reset();
  Json j = ToJson(e);
  EXPECT_FALSE(j.contains("position_id"));
  EXPECT_FALSE(j.contains("termination_date"));

  // A published snapshot is passed through as stored, even when it is {}.
  RosterAssignment a;
  // An unset snapshot is left out of the output.
  EXPECT_FALSE(ToJson(a).contains("published_values"));
  a.PublishedValues = Json::object();
  // The dump must begin with this text: an empty object is still written, and it comes first among
  // the members.
  EXPECT_EQ(ToJson(a).dump().rfind(R"({"published_values":{},)", 0), 0u);
}

TEST(RecordJson, TimesAndDates) {
  Holiday h;
  h.Date = sys_days(year{2026} / 1 / 5);
  h.CreatedAt = kTime;
  Json j = ToJson(h);
  // A calendar date is written as a full timestamp at midnight UTC, not as a bare date.
  EXPECT_EQ(j["date"], "2026-01-05T00:00:00Z");
  // The fraction keeps only its needed digits: 589 milliseconds gives ".589", not nine digits.
  EXPECT_EQ(j["created_at"], "2026-03-14T09:26:53.589Z");

  // Unfilled timestamps and dates are the zero time, as the API has always sent them.
  Period p;
  Json pj = ToJson(p);
  // A default Date and Instant are written as year 1 at midnight rather than left out.
  EXPECT_EQ(pj["start_date"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(pj["created_at"], "0001-01-01T00:00:00Z");

  AttendanceSession s;
  s.InTime = kTime + nanoseconds{1};
  // One extra nanosecond forces all nine fraction digits: ".589" becomes ".589000001".
  EXPECT_EQ(ToJson(s)["in_time"], "2026-03-14T09:26:53.589000001Z");
}

TEST(RecordJson, PasswordHashIsNeverWritten) {
  User u = FullUser();
  std::string text = ToJson(u).dump();
  // Neither the hash value nor any member name containing "password" may appear anywhere in the
  // dumped text.
  EXPECT_EQ(text.find("SecretHashValue"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST(RecordJson, AuditEventValuesAreTextsAndActorIdOptional) {
  AuditEvent e = FullAuditEvent();
  Json j = ToJson(e);
  EXPECT_EQ(j["previous_values"], R"({"a":1})");
  // Stored audit values stay strings in the output; they are not parsed into objects.
  EXPECT_TRUE(j["previous_values"].is_string());
  e.ActorID.reset();
  e.PreviousValues.clear();
  j = ToJson(e);
  // A reset ActorID is left out rather than written as null.
  EXPECT_FALSE(j.contains("actor_id"));
  // An empty PreviousValues string counts as empty, so its member is left out.
  EXPECT_FALSE(j.contains("previous_values"));
}

// Encoding a decodable record and decoding it again gives the same JSON, so
// every member written is also read under the same key.
TEST(RecordDecode, RoundTrip) {
  // Each case pairs an encoder with a decode-then-encode step whose result must equal the first
  // encoding.
  struct Case {
    std::string name;
    std::function<Json()> encode;
    std::function<Result<Json>(const Json&)> reencode;
  };
  // type_identity lets the generic lambda pick T without an argument of that type; the returned
  // decoder passes any decode error up through Fail and otherwise encodes the decoded record
  // again.
  auto via = []<class T>(std::type_identity<T>) {
    return [](const Json& j) -> Result<Json> {
      auto r = FromJson<T>(j);
      if (!r) return Fail(r.error());
      return ToJson(*r);
    };
  };
  // These records are aggregates built positionally, so each value list follows the struct's field
  // order.
  Department dep{kID, "OPS", "Ops", kID2, true, kTime, kTime};
  Position pos{kID, "LEAD", "Lead", kID2, true, kTime, kTime};
  AbsenceCode abs{kID, "SICK", "Sick", true, "S", true, kTime};
  RosterPattern pat{1, 2, "2026-01-04", kID, kID2, 3, kID2, true, kTime, "DAY", "Day"};
  OvertimeRule rule{kID, "Daily", "department", "OPS", "daily", 480, 2400, 15, "OT1", true, kDay, true, kTime};
  std::vector<Case> cases = {
      {"Department", [&] { return ToJson(dep); }, via(std::type_identity<Department>{})},
      {"Position", [&] { return ToJson(pos); }, via(std::type_identity<Position>{})},
      {"Employee", [] { return ToJson(FullEmployee()); }, via(std::type_identity<Employee>{})},
      {"Device", [] { return ToJson(FullDevice()); }, via(std::type_identity<Device>{})},
      {"ShiftTemplate", [] { return ToJson(FullShift()); }, via(std::type_identity<ShiftTemplate>{})},
      {"AbsenceCode", [&] { return ToJson(abs); }, via(std::type_identity<AbsenceCode>{})},
      {"RosterPattern", [&] { return ToJson(pat); }, via(std::type_identity<RosterPattern>{})},
      {"RosterAssignment", [] { return ToJson(FullAssignment()); }, via(std::type_identity<RosterAssignment>{})},
      {"OvertimeRule", [&] { return ToJson(rule); }, via(std::type_identity<OvertimeRule>{})},
      {"ExportProfile", [] { return ToJson(FullProfile()); }, via(std::type_identity<ExportProfile>{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json original = c.encode();
    auto again = c.reencode(original);
    // Stops this case with the decoder's error text, since there is nothing to compare without a
    // decoded value.
    ASSERT_TRUE(again.has_value()) << again.error().text();
    // Equality here means every member written is read back under the same key and reencoded to
    // the same value and type.
    EXPECT_EQ(*again, original);
  }
}

TEST(RecordDecode, KeysIgnoreLetterCaseAndUnknownKeysAreIgnored) {
  // Mixed-case keys, an upper-case UUID, a timestamp with a negative offset, an unknown key and a
  // null optional are all combined in one body.
  auto j =
      Json::parse(R"({"Employee_Code":"E9","FIRST_NAME":"Bo","department_ID":"7F1E2D3C-4B5A-4968-8776-655443322110",
                           "hire_date":"2025-01-05T00:00:00-05:00","nickname":"x","position_id":null})");
  auto e = FromJson<Employee>(j);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->EmployeeCode, "E9");
  EXPECT_EQ(e->FirstName, "Bo");
  // An upper-case UUID is accepted and stored in lower case, so it compares equal to kID2.
  EXPECT_EQ(e->DepartmentID, kID2);  // canonical lower case
  // The calendar date written in the time stamp, whatever its offset.
  EXPECT_EQ(e->HireDate, Date(sys_days(year{2025} / 1 / 5)));
  EXPECT_FALSE(e->PositionID.has_value());

  // An exact match wins over a case-folded one.
  auto d = FromJson<Department>(Json::parse(R"({"NAME":"upper","name":"exact"})"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, "exact");

  // null keeps a plain field's zero value.
  auto dev = FromJson<Device>(Json::parse(R"({"name":null,"tcp_port":null,"is_active":null})"));
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->Name, "");
  // A null number keeps zero instead of failing the decode.
  EXPECT_EQ(dev->TCPPort, 0);
}

TEST(RecordDecode, WrongTypesAreErrors) {
  struct Case {
    std::string body;
    std::function<bool(const Json&)> decodes;
  };
  // Each predicate reports only whether decoding succeeded; the error text is not checked.
  auto device = [](const Json& j) { return FromJson<Device>(j).has_value(); };
  auto employee = [](const Json& j) { return FromJson<Employee>(j).has_value(); };
  auto shift = [](const Json& j) { return FromJson<ShiftTemplate>(j).has_value(); };
  auto roster = [](const Json& j) { return FromJsonList<RosterAssignment>(j).has_value(); };
  // Numbers must be true integers in range: a quoted number, a fraction, exponent form, even when
  // its value is whole, and a value beyond the field's range all fail; 1 is not a boolean.
  std::vector<Case> bad = {
      {R"({"tcp_port":"5010"})", device},
      {R"({"tcp_port":5010.5})", device},
      {R"({"tcp_port":1e3})", device},
      {R"({"tcp_port":4294967296})", device},
      {R"({"is_active":1})", device},
      {R"({"name":5})", device},
      {R"({"id":"not-a-uuid"})", device},
      {R"({"created_at":"2026-01-05 10:00:00"})", device},
      {R"([])", device},
      {R"("text")", device},
      {R"({"hire_date":"2025-01-05"})", employee},
      {R"({"position_id":""})", employee},
      {R"({"segments":{"start":"07:00"}})", shift},
      {R"({"segments":[{"start":7}]})", shift},
      {R"({"employee_id":"x"})", roster},
      {R"([{"work_date":"2025-01-05"}])", roster},
      // A NUL would cut the text where the database stores it.
      {R"({"name":"Ann\u0000X"})", device},
      {R"({"preferred_name":"\u0000"})", employee},
      {R"({"segments":[{"start":"07:00\u0000"}]})", shift},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    EXPECT_FALSE(c.decodes(Json::parse(c.body)));
  }
  // Valid values pass: a fractional second with a positive offset, null in place of a whole record
  // or list, null segments, and control characters other than NUL in text.
  std::vector<Case> good = {
      {R"({"tcp_port":5010,"is_active":true,"last_polled_at":"2026-01-05T10:00:00.5+02:00"})", device},
      {R"(null)", device},
      {R"({"segments":null})", shift},
      {R"({"name":"Ann\u0001X \u00e9"})", device},
      {R"(null)", roster},
      {R"([{"work_date":"2025-01-05T00:00:00Z","shift_template_id":null}])", roster},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.body);
    // Every good body must decode without error; null bodies give default-built records and an
    // empty list.
    EXPECT_TRUE(c.decodes(Json::parse(c.body)));
  }
}

}  // namespace
}  // namespace kestrelon::models
