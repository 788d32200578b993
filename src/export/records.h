// The export area's own shapes beside the shared records: the profile
// summary, the batch list item, the profile exchange document and the
// manifest of a batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "models/periods.h"

namespace kestrelon::exports {

// A profile (without columns and code maps) with its counts and the time of
// its newest batch.
struct ProfileSummary {
  models::ExportProfile Profile;
  int ColumnCount = 0;
  int CodeMapCount = 0;
  int BatchCount = 0;
  std::optional<Instant> LastExportAt;
};
// The profile's keys, then column_count, code_map_count, batch_count and
// last_export_at (left out when there is no batch).
Json ToJson(const ProfileSummary& s);

// One row of the batch list; created_by is the creator's username (empty
// when the user no longer exists).
struct BatchItem {
  std::string ID;
  std::string PeriodID;
  std::string PeriodName;
  std::string ProfileID;
  std::string ProfileName;
  int ProfileVersion = 0;
  int BatchVersion = 0;
  std::string Filename;
  int RowCount = 0;
  std::string SHA256Checksum;
  std::string Status;
  std::string CreatedBy;
  Instant CreatedAt = ZeroInstant();
};
Json ToJson(const BatchItem& b);

// A profile as copied between installations: the detail view of the profile
// (its own columns and code maps included) and, at the top level, the columns
// and code maps an import reads.
struct ProfileExportJSON {
  models::ExportProfile Profile;
  std::vector<models::ExportProfileColumn> Columns;
  std::vector<models::ExportCodeMap> CodeMaps;
};
Json ToJson(const ProfileExportJSON& doc);

// What a batch records about itself; stored with the batch and audited.
struct Manifest {
  std::string PeriodID;
  std::string PeriodName;
  std::string ProfileID;
  int ProfileVersion = 0;
  int BatchVersion = 0;
  int RowCount = 0;
  std::string Checksum;
};
Json ToJson(const Manifest& m);

}  // namespace kestrelon::exports

namespace kestrelon::models {
template <>
Result<exports::ProfileExportJSON> FromJson<exports::ProfileExportJSON>(const Json& j);
}  // namespace kestrelon::models
