// Pay periods, payroll export profiles (with their columns and code maps) and
// export batches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/codec.h"

namespace kestrelon::models {

// A pay period. StartDate and EndDate default to kZeroDate, and the instants default to
// ZeroInstant(), so a Period built in code carries those zero values until it is filled. The
// approval and lock ids and times are optional, so a period can carry none of them.
// ApprovedByUsername and LockedByUsername are plain strings that stay empty when unset.
struct Period {
  std::string ID;
  std::string Name;
  Date StartDate = kZeroDate;
  Date EndDate = kZeroDate;
  std::string Status;  // "open", "review", "approved", "locked", "exported"
  std::optional<std::string> ApprovedBy;
  std::optional<Instant> ApprovedAt;
  std::optional<std::string> LockedBy;
  std::optional<Instant> LockedAt;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
  std::string ApprovedByUsername;
  std::string LockedByUsername;
};

// One output column of an export profile, tied to its profile by ExportProfileID. ColumnOrder and
// PaddingWidth start at 0. The text settings start empty until filled.
struct ExportProfileColumn {
  std::string ID;
  std::string ExportProfileID;
  int ColumnOrder = 0;
  std::string HeaderLabel;
  std::string SourceField;
  std::string ConstantValue;
  std::string FormatPattern;
  int PaddingWidth = 0;
  std::string DefaultValue;
};

// One code translation of a profile: MapType groups the entries, and each entry pairs an
// InternalCode with its ExportCode.
struct ExportCodeMap {
  std::string ID;
  std::string ExportProfileID;
  std::string MapType;
  std::string InternalCode;
  std::string ExportCode;
};

// The profile holds its Columns and CodeMaps by value. Version starts at 0, and every flag starts
// false until filled.
struct ExportProfile {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string TargetSystem;
  int Version = 0;
  std::string Granularity;
  std::string Delimiter;
  std::string QuoteChar;
  std::string LineEnding;
  std::string Encoding;
  bool IncludeHeader = false;
  bool IncludeFooter = false;
  std::string DateFormat;
  std::string TimeFormat;
  std::string DurationFormat;
  bool IsActive = false;
  bool IsDefault = false;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
  std::vector<ExportProfileColumn> Columns;
  std::vector<ExportCodeMap> CodeMaps;
};

// ProfileVersion is kept on the batch separately from the profile's own Version.
// CreatedByUsername, ProfileName and PeriodName are plain strings that stay empty unless filled.
struct ExportBatch {
  std::string ID;
  std::string PeriodID;
  std::string ExportProfileID;
  int ProfileVersion = 0;
  int BatchVersion = 0;
  std::string Filename;
  int RowCount = 0;
  std::string SHA256Checksum;
  std::string StoredFilePath;
  std::string ManifestJSON;  // the stored JSON as text
  std::string Status;        // "current", "superseded", "superseded_pending"
  std::string CreatedBy;
  Instant CreatedAt = ZeroInstant();
  std::string CreatedByUsername;
  std::string ProfileName;
  std::string PeriodName;
};

// Only the profile, its columns and its code maps have FromJson specialisations here. Period and
// ExportBatch are written to JSON but are not read back through FromJson.
Json ToJson(const Period& p);
Json ToJson(const ExportProfileColumn& c);
Json ToJson(const ExportCodeMap& m);
Json ToJson(const ExportProfile& p);
Json ToJson(const ExportBatch& b);

template <>
Result<ExportProfileColumn> FromJson<ExportProfileColumn>(const Json& j);
template <>
Result<ExportCodeMap> FromJson<ExportCodeMap>(const Json& j);
template <>
Result<ExportProfile> FromJson<ExportProfile>(const Json& j);

}  // namespace kestrelon::models
