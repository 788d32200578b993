// The profile, column and code map rules in their order, each message once,
// and the defaults a profile gets.
#include "export/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kestrelon::exports {
namespace {

// Maps a Status to its error text, or to "" when the status is truthy, so each case can compare
// one string and "" means the input passed.
std::string Message(const Status& s) { return s ? "" : s.error().text(); }

// validateProfile edits the profile it checks, filling every blank field with a default; only Name
// is set here, so each expectation below is the default for that field.
TEST(ExportRules, EmptyProfileGetsEveryDefault) {
  models::ExportProfile p;
  p.Name = "Payroll";
  // ASSERT rather than EXPECT, because the defaults are only worth checking once validation has
  // passed.
  ASSERT_EQ(Message(validateProfile(p)), "");
  EXPECT_EQ(p.Granularity, "per_day");
  EXPECT_EQ(p.Delimiter, ",");
  EXPECT_EQ(p.QuoteChar, "\"");
  EXPECT_EQ(p.LineEnding, "CRLF");
  EXPECT_EQ(p.Encoding, "UTF-8");
  EXPECT_EQ(p.DateFormat, "yyyy-MM-dd");
  EXPECT_EQ(p.DurationFormat, "decimal_hours");
  EXPECT_EQ(p.TimeFormat, "");  // only creation fills it
}

// Each case edits a fresh valid profile and expects the message of the first rule that fails, or
// "" when every rule passes.
TEST(ExportRules, ProfileChecksInOrder) {
  struct Case {
    std::function<void(models::ExportProfile&)> edit;
    std::string want;
  };
  // Matching is exact: a real tab passes but the two-character text backslash-t does not, and
  // "utf-8" and "crlf" fail on case alone.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& p) { p.Granularity = "summary"; }, ""},
      {[](auto& p) { p.Granularity = "weekly"; }, "supported detail levels are per_day and summary"},
      {[](auto& p) { p.Delimiter = "\t"; }, ""},
      {[](auto& p) { p.Delimiter = ";"; }, ""},
      {[](auto& p) { p.Delimiter = "|"; }, ""},
      {[](auto& p) { p.Delimiter = "\\t"; }, "unsupported delimiter"},
      {[](auto& p) { p.Delimiter = ";;"; }, "unsupported delimiter"},
      {[](auto& p) { p.Delimiter = ":"; }, "unsupported delimiter"},
      {[](auto& p) { p.QuoteChar = "'"; }, "CSV quote character must be a double quote"},
      {[](auto& p) { p.QuoteChar = "\"\""; }, "CSV quote character must be a double quote"},
      {[](auto& p) { p.Encoding = "ASCII"; }, ""},
      {[](auto& p) { p.Encoding = "utf-8"; }, "encoding must be UTF-8 or ASCII"},
      {[](auto& p) { p.Encoding = "Latin-1"; }, "encoding must be UTF-8 or ASCII"},
      {[](auto& p) { p.LineEnding = "LF"; }, ""},
      {[](auto& p) { p.LineEnding = "CR"; }, "line ending must be LF or CRLF"},
      {[](auto& p) { p.LineEnding = "crlf"; }, "line ending must be LF or CRLF"},
      {[](auto& p) { p.IncludeFooter = true; }, "footer rows are not supported"},
      {[](auto& p) { p.DateFormat = "dd/MM/yyyy"; }, ""},
      {[](auto& p) { p.DateFormat = "MM/dd/yyyy"; }, ""},
      {[](auto& p) { p.DateFormat = "yyyy/MM/dd"; }, "unsupported date format"},
      {[](auto& p) { p.DurationFormat = "hh_mm"; }, ""},
      {[](auto& p) { p.DurationFormat = "whole_minutes"; }, ""},
      {[](auto& p) { p.DurationFormat = "hours"; }, "unsupported duration format"},
      // The first failing rule wins.
      {[](auto& p) {
         // Granularity is checked before the delimiter.
         p.Granularity = "x";
         p.Delimiter = "x";
       },
       "supported detail levels are per_day and summary"},
      {[](auto& p) {
         // Encoding comes before the footer rule, and the footer rule before the duration format.
         p.Encoding = "x";
         p.IncludeFooter = true;
         p.DurationFormat = "x";
       },
       "encoding must be UTF-8 or ASCII"},
      {[](auto& p) {
         // The footer rule is checked before the date format.
         p.IncludeFooter = true;
         p.DateFormat = "x";
       },
       "footer rows are not supported"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new profile per case keeps one case's edits out of the next; with only Name set it is
    // valid, as case 0 shows.
    models::ExportProfile p;
    p.Name = "Payroll";
    cases[i].edit(p);
    // The case index in the failure message names the case in the table.
    EXPECT_EQ(Message(validateProfile(p)), cases[i].want) << "case " << i;
  }
}

// A bad source field is reported first; label, order and padding errors then share one message;
// the format override is checked last.
TEST(ExportRules, ColumnChecksInOrder) {
  struct Case {
    std::function<void(models::ExportProfileColumn&)> edit;
    std::string want;
  };
  // Padding runs from 0 to 1000 inclusive, a label of only whitespace is invalid, and an empty
  // source field counts as unsupported.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.SourceField = "Employee_Code"; }, "unsupported source field"},
      {[](auto& c) { c.SourceField = "salary"; }, "unsupported source field"},
      {[](auto& c) { c.SourceField = ""; }, "unsupported source field"},
      {[](auto& c) { c.HeaderLabel = " \t"; }, "invalid export column"},
      {[](auto& c) { c.ColumnOrder = -1; }, "invalid export column"},
      {[](auto& c) { c.PaddingWidth = 1000; }, ""},
      {[](auto& c) { c.PaddingWidth = 1001; }, "invalid export column"},
      {[](auto& c) { c.PaddingWidth = -1; }, "invalid export column"},
      {[](auto& c) { c.FormatPattern = "dd/MM/yyyy"; }, "format overrides support date columns only"},
      {[](auto& c) {
         // An override is accepted on work_date when its pattern is a supported date format.
         c.SourceField = "work_date";
         c.FormatPattern = "dd/MM/yyyy";
       },
       ""},
      {[](auto& c) {
         // An unsupported pattern on a date column gets the same message as an override on a
         // non-date column.
         c.SourceField = "work_date";
         c.FormatPattern = "yyyyMMdd";
       },
       "format overrides support date columns only"},
      {[](auto& c) {
         // The source field is reported before the bad padding.
         c.SourceField = "nope";
         c.PaddingWidth = -1;
       },
       "unsupported source field"},
      {[](auto& c) {
         // The column order error is reported before the format override error.
         c.ColumnOrder = -1;
         c.FormatPattern = "x";
       },
       "invalid export column"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    models::ExportProfileColumn c;
    // The base column, labelled "Name" with source "full_name", passes every rule.
    c.HeaderLabel = "Name";
    c.SourceField = "full_name";
    cases[i].edit(c);
    EXPECT_EQ(Message(validateColumn(c)), cases[i].want) << "case " << i;
  }
  // Every entry of kSourceFields must pass with a minimal label, so a field added to that list
  // must also be accepted by validateColumn.
  for (std::string_view field : kSourceFields) {
    models::ExportProfileColumn c;
    c.HeaderLabel = "H";
    c.SourceField = field;
    EXPECT_EQ(Message(validateColumn(c)), "") << field;
  }
}

// The map type is checked first and by exact case, so "Shift" fails; only then are the two codes
// checked.
TEST(ExportRules, CodeMapChecksInOrder) {
  struct Case {
    std::string type, internal, exported, want;
  };
  // A code of only whitespace counts as missing, and the last case shows the type error winning
  // over two empty codes.
  const std::vector<Case> cases = {
      {"shift", "DAY", "D1", ""},
      {"absence", "SICK", "SL", ""},
      {"day_status", "present", "P", ""},
      {"department", "OPS", "100", ""},
      {"Shift", "DAY", "D1", "unsupported code map type"},
      {"employee", "E1", "X", "unsupported code map type"},
      {"shift", " ", "D1", "code map values are required"},
      {"shift", "DAY", "", "code map values are required"},
      {"nope", "", "", "unsupported code map type"},
  };
  for (const auto& c : cases) {
    models::ExportCodeMap m;
    m.MapType = c.type;
    m.InternalCode = c.internal;
    m.ExportCode = c.exported;
    EXPECT_EQ(Message(validateCodeMap(m)), c.want) << c.type << "/" << c.internal << "/" << c.exported;
  }
}

}  // namespace
}  // namespace kestrelon::exports
