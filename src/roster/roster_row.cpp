/*
 * Reads the published version of one roster day. LoadPublished runs a prepared statement inside
 * the caller's transaction for one employee and date. ScanPublished rebuilds the assignment from
 * the published_values JSON instead of from the draft columns, and keeps a copy of the shift
 * snapshot it holds.
 */
#include "roster/roster_row.h"

#include "db/scan.h"

namespace kestrelon::roster {

namespace {

const std::string kSelectPublished = "SELECT " + std::string(kPublishedColumns) + R"sql(
FROM roster_assignments ra
WHERE ra.employee_id = $1 AND ra.work_date = $2 AND ra.published_values IS NOT NULL)sql";

std::optional<std::string> TextMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<PublishedEntry> ScanPublished(const pqxx::row& row) {
  PublishedEntry out;
  auto& ra = out.Assignment;
  ra.ID = row[0].c_str();
  ra.EmployeeID = row[1].c_str();
  ra.WorkDate = db::GetDate(row[2]);
  auto pv = ParseJson(row[3].c_str());
  // A value that does not parse, or is not an object, fails the whole row instead of yielding a
  // blank assignment.
  if (!pv || !pv->is_object()) return Fail(Error::Plain("published values are not an object"));
  ra.ShiftTemplateID = TextMember(*pv, "shift_template_id");
  ra.AbsenceCodeID = TextMember(*pv, "absence_code_id");
  if (auto it = pv->find("is_day_off"); it != pv->end() && it->is_boolean()) ra.IsDayOff = it->get<bool>();
  if (auto it = pv->find("shift_snapshot"); it != pv->end() && it->is_object()) {
    Json snap = *it;
    snap.erase("valid_from");
    snap.erase("created_at");
    out.ShiftSnapshot = std::move(snap);
  }
  ra.PublishedValues = std::move(*pv);
  // PublishedAt is cleared explicitly, and members absent from the JSON keep the struct's
  // defaults.
  ra.PublishedAt = std::nullopt;
  return out;
}

Result<std::optional<PublishedEntry>> LoadPublished(db::Tx& tx, std::string_view employee_id, Date work_date) {
  return db::ScanFirst(tx, db::Prepared{"roster_published_day", kSelectPublished}, ScanPublished, std::string(employee_id), db::DateParam(work_date));
}

}  // namespace kestrelon::roster
