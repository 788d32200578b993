/*
 * Turns result rows of shift_templates, absence_codes and holidays into model structs by column
 * position. It also loads one template or absence code by id inside a transaction, through a named
 * prepared statement. Each scanner reads the columns of its matching list in the same order from
 * `first`, so a column added to a list must be read at the same offset here.
 */
#include "shift/template_row.h"

#include "db/scan.h"
#include "models/codec.h"

namespace kestrelon::shift {

namespace {

const std::string kSelectShift =
    "SELECT " + std::string(kShiftTemplateColumns) + " FROM shift_templates st WHERE st.id = $1";

const std::string kSelectAbsenceCode =
    "SELECT " + std::string(kAbsenceCodeColumns) + " FROM absence_codes ac WHERE ac.id = $1";

}  // namespace

// Each field is read at a fixed offset from first, in the order of kShiftTemplateColumns. pqxx's
// as<> throws for a null or unconvertible field, so this can throw as well as return an error.
Result<models::ShiftTemplate> ScanShiftTemplate(const pqxx::row& row, int first) {
  models::ShiftTemplate s;
  s.ID = row[first + 0].c_str();
  s.Code = row[first + 1].c_str();
  s.Name = row[first + 2].c_str();
  s.ShiftType = row[first + 3].c_str();
  s.Version = row[first + 4].as<int>();
  s.StartTime = row[first + 5].c_str();
  s.EndTime = row[first + 6].c_str();
  s.CrossesMidnight = row[first + 7].as<bool>();
  s.UnpaidBreakMins = row[first + 8].as<int>();
  s.GraceInMins = row[first + 9].as<int>();
  s.GraceOutMins = row[first + 10].as<int>();
  s.EarlyInAllowanceMins = row[first + 11].as<int>();
  s.LateOutAllowanceMins = row[first + 12].as<int>();
  s.ExpectedWorkMins = row[first + 13].as<int>();
  if (const auto& segs = row[first + 14]; !segs.is_null()) {
    // Segments that do not decode are an error: a split shift read with
    // fewer segments would be computed wrongly.
    auto json = ParseJson(segs.c_str());
    if (!json) return Fail(Error::Plain("segments: not JSON"));
    auto decoded = models::FromJsonList<models::ShiftSegment>(*json);
    if (!decoded) return Fail("segments: ", decoded.error());
    s.Segments = std::move(*decoded);
  }
  // Only a null colour falls back to the default; an empty string is kept as stored.
  s.Color = row[first + 15].is_null() ? std::string(kDefaultShiftColor) : row[first + 15].c_str();
  s.IsActive = row[first + 16].as<bool>();
  s.ValidFrom = db::GetDate(row[first + 17]);
  s.CreatedAt = db::GetTime(row[first + 18]);
  return s;
}

// Runs a named prepared statement so that repeated loads reuse it. The id is passed as text and
// compared with no explicit uuid cast.
Result<models::ShiftTemplate> LoadShiftTemplate(db::Tx& tx, std::string_view id) {
  return db::ScanOne(
      tx, db::Prepared{"shift_template_by_id", kSelectShift}, [](const pqxx::row& r) { return ScanShiftTemplate(r); },
      std::string(id));
}

// Returns the struct directly, since none of its columns needs a decoding step that can fail.
models::AbsenceCode ScanAbsenceCode(const pqxx::row& row, int first) {
  models::AbsenceCode a;
  a.ID = row[first + 0].c_str();
  a.Code = row[first + 1].c_str();
  a.Name = row[first + 2].c_str();
  a.ExpectedToAttend = row[first + 3].as<bool>();
  a.ExportCode = row[first + 4].c_str();
  a.IsActive = row[first + 5].as<bool>();
  a.CreatedAt = db::GetTime(row[first + 6]);
  return a;
}

// Same pattern as LoadShiftTemplate, under its own statement name.
Result<models::AbsenceCode> LoadAbsenceCode(db::Tx& tx, std::string_view id) {
  return db::ScanOne(
      tx, db::Prepared{"absence_code_by_id", kSelectAbsenceCode}, [](const pqxx::row& r) { return ScanAbsenceCode(r); },
      std::string(id));
}

models::Holiday ScanHoliday(const pqxx::row& row, int first) {
  models::Holiday h;
  h.ID = row[first + 0].c_str();
  h.Date = db::GetDate(row[first + 1]);
  h.Name = row[first + 2].c_str();
  h.IsObserved = row[first + 3].as<bool>();
  h.CreatedAt = db::GetTime(row[first + 4]);
  return h;
}

}  // namespace kestrelon::shift
