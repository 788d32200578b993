/*
 * Turns the export records into JSON objects and reads the profile exchange document back from
 * JSON. A summary is the profile's own encoding, with its nested lists emptied, plus four counts.
 * Batch items and manifests are flat objects of their fields. The exchange document nests the
 * profile beside its column and code map lists. Reading the document decodes the profile only when
 * present and not null, and returns at once if that fails.
 */
#include "export/records.h"

#include "models/codec.h"

namespace kestrelon::exports {

Json ToJson(const ProfileSummary& s) {
  // A copy is taken so the lists can be emptied without touching the summary. Counts stand in for
  // the nested columns and maps.
  models::ExportProfile p = s.Profile;
  p.Columns.clear();
  p.CodeMaps.clear();
  Json j = models::ToJson(p);
  j["column_count"] = s.ColumnCount;
  j["code_map_count"] = s.CodeMapCount;
  j["batch_count"] = s.BatchCount;
  // The key is left out entirely for a profile that has no batch.
  if (s.LastExportAt) j["last_export_at"] = models::TimeValue(*s.LastExportAt);
  return j;
}

Json ToJson(const BatchItem& b) {
  return JsonObject()
      .Set("id", b.ID)
      .Set("period_id", b.PeriodID)
      .Set("period_name", b.PeriodName)
      .Set("profile_id", b.ProfileID)
      .Set("profile_name", b.ProfileName)
      .Set("profile_version", b.ProfileVersion)
      .Set("batch_version", b.BatchVersion)
      .Set("filename", b.Filename)
      .Set("row_count", b.RowCount)
      .Set("sha256_checksum", b.SHA256Checksum)
      .Set("status", b.Status)
      .Set("created_by", b.CreatedBy)
      .Set("created_at", models::TimeValue(b.CreatedAt))
      .Take();
}

Json ToJson(const ProfileExportJSON& doc) {
  return JsonObject()
      .Set("profile", models::ToJson(doc.Profile))
      .Set("columns", models::ToJsonList(doc.Columns))
      .Set("code_maps", models::ToJsonList(doc.CodeMaps))
      .Take();
}

Json ToJson(const Manifest& m) {
  return JsonObject()
      .Set("period_id", m.PeriodID)
      .Set("period_name", m.PeriodName)
      .Set("profile_id", m.ProfileID)
      .Set("profile_version", m.ProfileVersion)
      .Set("batch_version", m.BatchVersion)
      .Set("row_count", m.RowCount)
      .Set("checksum", m.Checksum)
      .Take();
}

}  // namespace kestrelon::exports

namespace kestrelon::models {

template <>
Result<exports::ProfileExportJSON> FromJson<exports::ProfileExportJSON>(const Json& j) {
  exports::ProfileExportJSON doc;
  Decoder r(j);
  if (j.is_object()) {
    // Outside an object, or when the profile is absent or null, the document keeps a default
    // profile.
    if (const Json* p = FindMember(j, "profile"); p && !p->is_null()) {
      auto profile = FromJson<ExportProfile>(*p);
      if (!profile) return Fail(profile.error());
      doc.Profile = std::move(*profile);
    }
  }
  // The lists are read through the Decoder, and Finish settles the result for the whole document.
  r.List("columns", doc.Columns);
  r.List("code_maps", doc.CodeMaps);
  return r.Finish(std::move(doc));
}

}  // namespace kestrelon::models
