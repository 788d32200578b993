/*
 * Turns attendance facts into the bytes of a payroll file. renderFile picks the CSV dialect from
 * the profile, writes the optional header of labels, then asks cellValue for every column of every
 * fact. cellValue takes the raw source value, swaps it through the table buildCodeMapTable made,
 * falls back to the column default, left-pads it with spaces, refuses non-ASCII text under an
 * ASCII profile and guards formula starts. The first failing cell ends the render with that error,
 * so a partial file is never returned.
 */
#include "export/render.h"

#include <optional>

#include "common/text.h"
#include "csv/writer.h"
#include "export/format.h"

namespace kestrelon::exports {

namespace {

constexpr std::string_view kNotASCII = "ASCII export contains non-ASCII data; use UTF-8";

bool IsASCII(std::string_view s) {
  for (char c : s) {
    // The check is per byte: every byte of a multibyte UTF-8 sequence is above 127, so any
    // accented letter fails it.
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

// The value of the column's source field, before mapping and defaults; none
// for a field the writer does not know (the column's default then applies).
std::optional<std::string> SourceValue(const Fact& f, const models::ExportProfileColumn& c,
                                       const models::ExportProfile& p) {
  const std::string_view s = c.SourceField;
  if (s == "employee_code") return f.EmployeeCode;
  if (s == "full_name") return f.FullName;
  if (s == "department_code") return f.DepartmentCode;
  if (s == "shift_code") return f.ShiftCode;
  if (s == "absence_code") return f.AbsenceCode;
  if (s == "day_status") return f.DayStatus;
  // Only this field is trimmed of surrounding space; the other texts are passed on as stored.
  if (s == "day_of_week") return std::string(TrimSpace(f.DayOfWeek));
  // A column's own format pattern wins over the profile's date format; validateColumn allows a
  // pattern on work_date columns only.
  if (s == "work_date") return formatDate(f.WorkDate, c.FormatPattern.empty() ? p.DateFormat : c.FormatPattern);
  // The flag is written as "1" or "0".
  if (s == "absent") return std::string(f.IsAbsent ? "1" : "0");
  if (s == "late_minutes") return std::to_string(f.LateMinutes);
  if (s == "break_minutes") return std::to_string(f.BreakMinutes);
  if (s == "early_out_minutes") return std::to_string(f.EarlyOutMinutes);
  // Every duration field shares the profile's one duration format; the whole-minute fields above
  // are always plain integers.
  if (s == "worked_hours") return duration(f.WorkedMinutes, p.DurationFormat);
  if (s == "rounded_worked_hours") return duration(f.RoundedWorkedMinutes, p.DurationFormat);
  if (s == "ot_daily_hours") return duration(f.OTDailyMinutes, p.DurationFormat);
  if (s == "ot_weekly_hours") return duration(f.OTWeeklyMinutes, p.DurationFormat);
  if (s == "ot_holiday_hours") return duration(f.OTHolidayMinutes, p.DurationFormat);
  if (s == "total_overtime_hours") return duration(f.TotalOvertimeMinutes, p.DurationFormat);
  // The constant may be empty, in which case cellValue falls back to the column default.
  if (s == "constant") return c.ConstantValue;
  return std::nullopt;
}

// The code map type of a source field, or empty when the field is not mapped.
std::string_view MapTypeOf(std::string_view sourceField) {
  // The four mapped fields and the four entries of kMapTypes; every other field skips the code map
  // step.
  if (sourceField == "department_code") return "department";
  if (sourceField == "shift_code") return "shift";
  if (sourceField == "absence_code") return "absence";
  if (sourceField == "day_status") return "day_status";
  return {};
}

}  // namespace

CodeMapTable buildCodeMapTable(const std::vector<models::ExportCodeMap>& maps) {
  CodeMapTable t;
  // A later map with the same type and internal code overwrites an earlier one. Example: type
  // "shift" and internal code "D1" give the key "shift/D1".
  for (const auto& m : maps) t[m.MapType + "/" + m.InternalCode] = m.ExportCode;
  return t;
}

Result<std::string> cellValue(const Fact& fact, const models::ExportProfileColumn& column,
                              const models::ExportProfile& profile, const CodeMapTable& maps) {
  std::string v = SourceValue(fact, column, profile).value_or(column.DefaultValue);
  if (const std::string_view type = MapTypeOf(column.SourceField); !type.empty()) {
    // The lookup uses the value after the default was applied, so a default can itself be mapped;
    // a value with no map passes through unchanged.
    if (auto it = maps.find(std::string(type) + "/" + v); it != maps.end()) v = it->second;
  }
  // A value that came out empty, from the source or from the map, is replaced by the default,
  // which may be empty too.
  if (v.empty()) v = column.DefaultValue;
  // Padding is on the left with spaces up to PaddingWidth bytes; a longer value is never cut.
  // Example: width 6 and "42" give four spaces then "42".
  if (column.PaddingWidth > 0 && v.size() < static_cast<size_t>(column.PaddingWidth)) {
    v.insert(0, static_cast<size_t>(column.PaddingWidth) - v.size(), ' ');
  }
  // Both later checks see the padded value, and the formula guard looks only at the first byte: a
  // padded "  -5" gets no apostrophe while an unpadded "-5" becomes "'-5".
  if (profile.Encoding == "ASCII" && !IsASCII(v)) return PlainError(std::string(kNotASCII));
  // A spreadsheet would take these for the start of a formula.
  if (!v.empty() && (v[0] == '+' || v[0] == '-' || v[0] == '=' || v[0] == '@')) v.insert(0, 1, '\'');
  return v;
}

Result<RenderedFile> renderFile(const models::ExportProfile& profile, const std::vector<Fact>& facts,
                                const CodeMapTable& maps) {
  RenderedFile out;
  // Only the first character of the delimiter is used, and any line ending other than "LF" is
  // written as CRLF; the quote character is not passed to the writer.
  const csv::Dialect dialect{profile.Delimiter.empty() ? ',' : profile.Delimiter[0],
                             profile.LineEnding == "LF" ? csv::LineEnding::kLF : csv::LineEnding::kCRLF};
  csv::Writer w(dialect, out.bytes);
  // One record buffer sized to the columns is reused for the header and every row, each slot
  // overwritten before each Write.
  std::vector<std::string> record(profile.Columns.size());
  if (profile.IncludeHeader) {
    for (size_t i = 0; i < profile.Columns.size(); ++i) {
      record[i] = profile.Columns[i].HeaderLabel;
      // The file as a whole is what an ASCII profile promises.
      if (profile.Encoding == "ASCII" && !IsASCII(record[i])) return PlainError(std::string(kNotASCII));
    }
    w.Write(record);
  }
  for (const Fact& f : facts) {
    for (size_t i = 0; i < profile.Columns.size(); ++i) {
      auto v = cellValue(f, profile.Columns[i], profile, maps);
      // One bad cell aborts the whole render; the bytes written so far are dropped with out.
      if (!v) return Fail(v.error());
      record[i] = std::move(*v);
    }
    w.Write(record);
    // Counts data records only, so the header never shows in rowCount.
    ++out.rowCount;
  }
  return out;
}

}  // namespace kestrelon::exports
