// How each value of a payroll file is made (source, code map, default,
// padding, ASCII check, apostrophe) and how whole files come out, byte for
// byte.
#include "export/render.h"

#include <gtest/gtest.h>

#include <vector>

#include "export/validate.h"

namespace kestrelon::exports {
namespace {

// Every figure differs, so each source field's output can be told apart. The day name carries
// surrounding spaces so the tests can show trimming. 481 minutes gives "8.02" and 126 gives "2.10"
// in decimal hours.
Fact Day() {
  Fact f;
  f.EmployeeCode = "42";
  f.FullName = "Ann Lee";
  f.DepartmentCode = "OPS";
  f.WorkDate = *ParseDate("2026-03-07");
  f.DayOfWeek = " Saturday  ";
  f.ShiftCode = "DAY";
  f.WorkedMinutes = 481;
  f.RoundedWorkedMinutes = 480;
  f.BreakMinutes = 30;
  f.LateMinutes = 7;
  f.EarlyOutMinutes = 0;
  f.IsAbsent = false;
  f.DayStatus = "late";
  f.AbsenceCode = "";
  f.OTDailyMinutes = 1;
  f.OTWeeklyMinutes = 125;
  f.OTHolidayMinutes = 0;
  f.TotalOvertimeMinutes = 126;
  return f;
}

// Each profile built here must pass validateProfile, so the tests never rely on a profile the
// validator would reject.
models::ExportProfile Profile(std::string duration = "decimal_hours", std::string encoding = "UTF-8") {
  models::ExportProfile p;
  p.Name = "Payroll";
  p.DurationFormat = std::move(duration);
  p.Encoding = std::move(encoding);
  EXPECT_TRUE(validateProfile(p));
  return p;
}

// The header label is the source name, which is why the file tests' header rows repeat the source
// fields.
models::ExportProfileColumn Col(std::string source, std::string def = "", int pad = 0) {
  models::ExportProfileColumn c;
  c.HeaderLabel = source;
  c.SourceField = std::move(source);
  c.DefaultValue = std::move(def);
  c.PaddingWidth = pad;
  return c;
}

// The "late" status maps to "=L". Its leading '=' shows the apostrophe being added after mapping,
// not before.
const CodeMapTable kMaps = buildCodeMapTable({
    {"", "", "shift", "DAY", "D1"},
    {"", "", "department", "OPS", "100"},
    {"", "", "day_status", "late", "=L"},
    {"", "", "absence", "SICK", "SL"},
});

// Errors become "ERROR: " plus the text, so failures can sit in the same string tables as values.
std::string Value(const Fact& f, const models::ExportProfileColumn& c, const models::ExportProfile& p = Profile()) {
  auto v = cellValue(f, c, p, kMaps);
  return v ? *v : "ERROR: " + v.error().text();
}

TEST(ExportValues, EachSourceField) {
  struct Case {
    std::string source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"employee_code", "42"},
      {"full_name", "Ann Lee"},
      {"department_code", "100"},  // mapped
      {"shift_code", "D1"},        // mapped
      {"absence_code", ""},
      {"day_status", "'=L"},  // mapped, then the apostrophe
      {"day_of_week", "Saturday"},
      {"work_date", "2026-03-07"},
      {"absent", "0"},
      {"late_minutes", "7"},
      {"break_minutes", "30"},
      {"early_out_minutes", "0"},
      {"worked_hours", "8.02"},
      {"rounded_worked_hours", "8.00"},
      {"ot_daily_hours", "0.02"},
      {"ot_weekly_hours", "2.08"},
      {"ot_holiday_hours", "0.00"},
      {"total_overtime_hours", "2.10"},
      {"constant", ""},
  };
  // A "constant" column with no ConstantValue and no default yields an empty string. `absent`
  // prints 0 or 1. `ot_daily_hours` is 1 minute, so "0.02".
  for (const auto& c : cases) EXPECT_EQ(Value(Day(), Col(c.source)), c.want) << c.source;
}

// Only fields whose source is in hours follow DurationFormat: 481 becomes "08:01" in hh_mm and
// "481" in whole minutes.
TEST(ExportValues, DurationsFollowTheProfile) {
  const auto hhmm = Profile("hh_mm"), whole = Profile("whole_minutes");
  EXPECT_EQ(Value(Day(), Col("worked_hours"), hhmm), "08:01");
  EXPECT_EQ(Value(Day(), Col("ot_weekly_hours"), hhmm), "02:05");
  EXPECT_EQ(Value(Day(), Col("ot_daily_hours"), hhmm), "00:01");
  EXPECT_EQ(Value(Day(), Col("worked_hours"), whole), "481");
  EXPECT_EQ(Value(Day(), Col("total_overtime_hours"), whole), "126");
  // Whole-minute fields never change with the format.
  EXPECT_EQ(Value(Day(), Col("late_minutes"), hhmm), "7");
}

// The column's FormatPattern takes precedence over the profile's DateFormat.
TEST(ExportValues, DatesFromTheProfileOrTheColumn) {
  auto p = Profile();
  p.DateFormat = "dd/MM/yyyy";
  EXPECT_EQ(Value(Day(), Col("work_date"), p), "07/03/2026");
  auto c = Col("work_date");
  c.FormatPattern = "MM/dd/yyyy";
  EXPECT_EQ(Value(Day(), c, p), "03/07/2026");
}

// The cases fix the order of steps. First the value is mapped. The default applies only when the
// result is empty. Left padding with spaces follows, up to PaddingWidth, and a width shorter than
// the value changes nothing. Last, an apostrophe is added when the value starts with '=', '+', '-'
// or '@'. "SICK" maps to "SL", so its default "X" is unused. The status "absent" has no map entry
// and passes through unchanged. A name reading "DAY" is not mapped, because only fields with a map
// type are looked up. Once "-5" is padded to "  -5", it no longer starts with '-', so it gets no
// apostrophe. A default can be prefixed too, and an unknown source field falls back to its
// default.
TEST(ExportValues, MapThenDefaultThenPaddingThenApostrophe) {
  Fact absent = Day();
  absent.ShiftCode = "";
  absent.IsAbsent = true;
  absent.AbsenceCode = "SICK";
  absent.DayStatus = "absent";
  Fact odd = Day();
  odd.FullName = "DAY";  // a shift code's text in a column that is never mapped
  odd.EmployeeCode = "-7";
  auto constant = [](std::string v, int pad = 0) {
    auto c = Col("constant", "", pad);
    c.ConstantValue = std::move(v);
    return c;
  };
  struct Case {
    Fact fact;
    models::ExportProfileColumn column;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Day(), Col("employee_code", "", 6), "    42"},
      {Day(), Col("employee_code", "", 2), "42"},
      {Day(), Col("employee_code", "", 1), "42"},
      {absent, Col("shift_code", "X"), "X"},
      {absent, Col("absence_code", "X"), "SL"},
      {absent, Col("absent"), "1"},
      {absent, Col("day_status"), "absent"},  // no map for it
      {absent, Col("shift_code", "X", 3), "  X"},
      {absent, Col("shift_code"), ""},
      {odd, Col("full_name"), "DAY"},
      {odd, Col("employee_code"), "'-7"},
      {Day(), constant("=SUM(A1)"), "'=SUM(A1)"},
      {Day(), constant("+44 20"), "'+44 20"},
      {Day(), constant("@cmd"), "'@cmd"},
      {Day(), constant("a=b"), "a=b"},
      {Day(), constant("-5", 4), "  -5"},  // padded first: no longer at the start
      {Day(), Col("constant", "=default"), "'=default"},
      {Day(), Col("no_such_field", "fallback"), "fallback"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Value(cases[i].fact, cases[i].column), cases[i].want) << "case " << i;
  }
}

// The ASCII check runs on the final text, defaults included. The same fact under UTF-8 passes, and
// an ASCII-only value passes under ASCII.
TEST(ExportValues, AsciiProfileRefusesAnyByteAbove127) {
  const auto ascii = Profile("decimal_hours", "ASCII");
  Fact f = Day();
  f.FullName = "Zoë Lee";
  EXPECT_EQ(Value(f, Col("full_name"), ascii), "ERROR: ASCII export contains non-ASCII data; use UTF-8");
  EXPECT_EQ(Value(f, Col("full_name")), "Zoë Lee");
  EXPECT_EQ(Value(f, Col("employee_code"), ascii), "42");
  EXPECT_EQ(Value(Day(), Col("constant", "€"), ascii), "ERROR: ASCII export contains non-ASCII data; use UTF-8");
}

// The profile is validated before the columns are attached. The row count is written only when
// rendering succeeds.
std::string Render(models::ExportProfile p, std::vector<models::ExportProfileColumn> cols,
                   const std::vector<Fact>& facts, int* rows = nullptr) {
  EXPECT_TRUE(validateProfile(p));
  p.Columns = std::move(cols);
  auto out = renderFile(p, facts, kMaps);
  if (!out) return "ERROR: " + out.error().text();
  if (rows) *rows = out->rowCount;
  return out->bytes;
}

// Padded values with leading spaces come out quoted. Embedded quotes are doubled. The delimiter
// and the line ending both come from the profile.
TEST(ExportFiles, HeaderRecordsAndLineEndings) {
  Fact second = Day();
  second.EmployeeCode = "7";
  second.FullName = "Bo \"Jr\" Park";
  second.WorkDate = *ParseDate("2026-03-08");
  second.WorkedMinutes = 125;
  const std::vector<models::ExportProfileColumn> cols = {Col("employee_code", "", 4), Col("full_name"),
                                                         Col("work_date"), Col("worked_hours")};
  auto p = Profile();
  p.IncludeHeader = true;
  int rows = -1;
  EXPECT_EQ(Render(p, cols, {Day(), second}, &rows),
            "employee_code,full_name,work_date,worked_hours\r\n"
            "\"  42\",Ann Lee,2026-03-07,8.02\r\n"
            "\"   7\",\"Bo \"\"Jr\"\" Park\",2026-03-08,2.08\r\n");
  EXPECT_EQ(rows, 2);  // the header is not counted

  p.IncludeHeader = false;
  p.LineEnding = "LF";
  p.Delimiter = ";";
  EXPECT_EQ(Render(p, cols, {Day()}), "\"  42\";Ann Lee;2026-03-07;8.02\n");
}

// A value holding a line break is quoted. Under CRLF, the inner "\n" becomes "\r\n" and the
// trailing "\r" is removed. Under LF, the value keeps its bytes as they are.
TEST(ExportFiles, LineBreaksInsideValues) {
  Fact f = Day();
  f.FullName = "Ann\nLee\r";
  const std::vector<models::ExportProfileColumn> cols = {Col("employee_code"), Col("full_name")};
  auto crlf = Profile(), lf = Profile();
  lf.LineEnding = "LF";
  EXPECT_EQ(Render(crlf, cols, {f}), "42,\"Ann\r\nLee\"\r\n");
  EXPECT_EQ(Render(lf, cols, {f}), "42,\"Ann\nLee\r\"\n");
}

// The data cell is mapped to "D1" and padded to eight characters. The header "=Shift" gets neither
// step, and no apostrophe either.
TEST(ExportFiles, HeaderIsNeitherPaddedMappedNorPrefixed) {
  auto c = Col("shift_code", "", 8);
  c.HeaderLabel = "=Shift";
  auto p = Profile();
  p.IncludeHeader = true;
  EXPECT_EQ(Render(p, {c}, {Day()}), "=Shift\r\n\"      D1\"\r\n");
}

// With no facts, the output is empty, or a header line alone when a header is enabled. The row
// count is 0 in both cases.
TEST(ExportFiles, NoFacts) {
  auto p = Profile();
  int rows = -1;
  EXPECT_EQ(Render(p, {Col("employee_code")}, {}, &rows), "");
  EXPECT_EQ(rows, 0);
  p.IncludeHeader = true;
  EXPECT_EQ(Render(p, {Col("employee_code")}, {}, &rows), "employee_code\r\n");
  EXPECT_EQ(rows, 0);
}

// One non-ASCII value in the second fact fails the whole render, with no partial bytes returned.
// Header labels are checked under ASCII as well.
TEST(ExportFiles, AsciiFailureStopsTheWholeFile) {
  Fact f = Day();
  f.FullName = "Zoë";
  auto p = Profile("decimal_hours", "ASCII");
  EXPECT_EQ(Render(p, {Col("full_name")}, {Day(), f}), "ERROR: ASCII export contains non-ASCII data; use UTF-8");
  auto c = Col("employee_code");
  c.HeaderLabel = "Employé";
  p.IncludeHeader = true;
  EXPECT_EQ(Render(p, {c}, {Day()}), "ERROR: ASCII export contains non-ASCII data; use UTF-8");
}

}  // namespace
}  // namespace kestrelon::exports
