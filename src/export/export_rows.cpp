/*
 * Turns result rows of the export queries into records, with one scanner for each column list in
 * export_rows.h. Every scanner reads by position, counting from first, so a query may put its list
 * after other columns and pass that offset. The positions must follow the list's order exactly,
 * because nothing here checks names. Text fields are read with c_str, numbers and flags with as<>,
 * and timestamps and dates through db::GetTime and db::GetDate.
 */
#include "export/export_rows.h"

#include "db/db.h"

namespace kestrelon::exports {

// Reads the 19 columns of kProfileColumns at first through first + 18; with first = 3, Version
// comes from column 8 and UpdatedAt from column 21.
models::ExportProfile ScanProfile(const pqxx::row& row, int first) {
  models::ExportProfile p;
  p.ID = row[first + 0].c_str();
  p.Name = row[first + 1].c_str();
  p.Description = row[first + 2].c_str();
  p.TargetSystem = row[first + 3].c_str();
  p.Version = row[first + 4].as<int>();
  p.Granularity = row[first + 5].c_str();
  p.Delimiter = row[first + 6].c_str();
  p.QuoteChar = row[first + 7].c_str();
  p.LineEnding = row[first + 8].c_str();
  p.Encoding = row[first + 9].c_str();
  p.IncludeHeader = row[first + 10].as<bool>();
  p.IncludeFooter = row[first + 11].as<bool>();
  p.DateFormat = row[first + 12].c_str();
  p.TimeFormat = row[first + 13].c_str();
  p.DurationFormat = row[first + 14].c_str();
  p.IsActive = row[first + 15].as<bool>();
  p.IsDefault = row[first + 16].as<bool>();
  p.CreatedAt = db::GetTime(row[first + 17]);
  p.UpdatedAt = db::GetTime(row[first + 18]);
  return p;
}

// The list coalesces padding_width to 0, so a column without a width reads as width 0 here.
models::ExportProfileColumn ScanColumn(const pqxx::row& row, int first) {
  models::ExportProfileColumn c;
  c.ID = row[first + 0].c_str();
  c.ExportProfileID = row[first + 1].c_str();
  c.ColumnOrder = row[first + 2].as<int>();
  c.HeaderLabel = row[first + 3].c_str();
  c.SourceField = row[first + 4].c_str();
  c.ConstantValue = row[first + 5].c_str();
  c.FormatPattern = row[first + 6].c_str();
  c.PaddingWidth = row[first + 7].as<int>();
  c.DefaultValue = row[first + 8].c_str();
  return c;
}

models::ExportCodeMap ScanCodeMap(const pqxx::row& row, int first) {
  models::ExportCodeMap m;
  m.ID = row[first + 0].c_str();
  m.ExportProfileID = row[first + 1].c_str();
  m.MapType = row[first + 2].c_str();
  m.InternalCode = row[first + 3].c_str();
  m.ExportCode = row[first + 4].c_str();
  return m;
}

// ManifestJSON keeps the manifest as the text the list casts it to; it is not parsed here.
models::ExportBatch ScanBatch(const pqxx::row& row, int first) {
  models::ExportBatch b;
  b.ID = row[first + 0].c_str();
  b.PeriodID = row[first + 1].c_str();
  b.ExportProfileID = row[first + 2].c_str();
  b.ProfileVersion = row[first + 3].as<int>();
  b.BatchVersion = row[first + 4].as<int>();
  b.Filename = row[first + 5].c_str();
  b.RowCount = row[first + 6].as<int>();
  b.SHA256Checksum = row[first + 7].c_str();
  b.StoredFilePath = row[first + 8].c_str();
  b.ManifestJSON = row[first + 9].c_str();
  b.Status = row[first + 10].c_str();
  b.CreatedBy = row[first + 11].c_str();
  b.CreatedAt = db::GetTime(row[first + 12]);
  return b;
}

// Unlike ScanBatch, the period and profile names come from the joined tables at first + 2 and
// first + 4, there is no stored path or manifest, and CreatedBy is a username, or '' when the left
// join finds no user.
BatchItem ScanBatchItem(const pqxx::row& row, int first) {
  BatchItem b;
  b.ID = row[first + 0].c_str();
  b.PeriodID = row[first + 1].c_str();
  b.PeriodName = row[first + 2].c_str();
  b.ProfileID = row[first + 3].c_str();
  b.ProfileName = row[first + 4].c_str();
  b.ProfileVersion = row[first + 5].as<int>();
  b.BatchVersion = row[first + 6].as<int>();
  b.Filename = row[first + 7].c_str();
  b.RowCount = row[first + 8].as<int>();
  b.SHA256Checksum = row[first + 9].c_str();
  b.Status = row[first + 10].c_str();
  b.CreatedBy = row[first + 11].c_str();
  b.CreatedAt = db::GetTime(row[first + 12]);
  return b;
}

// One scanner serves both kFactColumns and kSummaryFactColumns, because the two lists put the same
// kinds of values at the same positions.
Fact ScanFact(const pqxx::row& row, int first) {
  Fact f;
  f.EmployeeCode = row[first + 0].c_str();
  f.FullName = row[first + 1].c_str();
  f.DepartmentCode = row[first + 2].c_str();
  f.WorkDate = db::GetDate(row[first + 3]);
  f.DayOfWeek = row[first + 4].c_str();
  f.ShiftCode = row[first + 5].c_str();
  // Minutes are read as int64_t, which holds the summed figures of a summary row as well as a
  // single day's.
  f.WorkedMinutes = row[first + 6].as<int64_t>();
  f.RoundedWorkedMinutes = row[first + 7].as<int64_t>();
  f.BreakMinutes = row[first + 8].as<int64_t>();
  f.LateMinutes = row[first + 9].as<int64_t>();
  f.EarlyOutMinutes = row[first + 10].as<int64_t>();
  f.IsAbsent = row[first + 11].as<bool>();
  f.DayStatus = row[first + 12].c_str();
  f.AbsenceCode = row[first + 13].c_str();
  f.OTDailyMinutes = row[first + 14].as<int64_t>();
  f.OTWeeklyMinutes = row[first + 15].as<int64_t>();
  f.OTHolidayMinutes = row[first + 16].as<int64_t>();
  f.TotalOvertimeMinutes = row[first + 17].as<int64_t>();
  return f;
}

}  // namespace kestrelon::exports
