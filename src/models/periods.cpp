/*
 * Writes periods, export profiles with their columns and code maps, and export batches as JSON
 * objects, and reads profiles, columns and code maps back through Decoder. A profile nests its
 * columns and code maps as arrays built by ToJsonList. On reading, Decoder::List calls the column
 * and code-map FromJson specialisations once per element. Periods and batches have writers only.
 * Optional approval and lock fields go through TextValue or TimeValue, so absent values reach
 * OmitEmpty as null.
 */
#include "models/periods.h"

namespace kestrelon::models {

Json ToJson(const Period& p) {
  return JsonObject()
      .Set("id", p.ID)
      .Set("name", p.Name)
      .Set("start_date", DateValue(p.StartDate))
      .Set("end_date", DateValue(p.EndDate))
      .Set("status", p.Status)
      .OmitEmpty("approved_by", TextValue(p.ApprovedBy))
      .OmitEmpty("approved_at", TimeValue(p.ApprovedAt))
      .OmitEmpty("locked_by", TextValue(p.LockedBy))
      .OmitEmpty("locked_at", TimeValue(p.LockedAt))
      .Set("created_at", TimeValue(p.CreatedAt))
      .Set("updated_at", TimeValue(p.UpdatedAt))
      .OmitEmpty("approved_by_username", p.ApprovedByUsername)
      .OmitEmpty("locked_by_username", p.LockedByUsername)
      .Take();
}

// PaddingWidth, a plain int, goes to OmitEmpty directly, as do ConstantValue, FormatPattern and
// DefaultValue as plain texts.
Json ToJson(const ExportProfileColumn& c) {
  return JsonObject()
      .Set("id", c.ID)
      .Set("export_profile_id", c.ExportProfileID)
      .Set("column_order", c.ColumnOrder)
      .Set("header_label", c.HeaderLabel)
      .Set("source_field", c.SourceField)
      .OmitEmpty("constant_value", c.ConstantValue)
      .OmitEmpty("format_pattern", c.FormatPattern)
      .OmitEmpty("padding_width", c.PaddingWidth)
      .OmitEmpty("default_value", c.DefaultValue)
      .Take();
}

Json ToJson(const ExportCodeMap& m) {
  return JsonObject()
      .Set("id", m.ID)
      .Set("export_profile_id", m.ExportProfileID)
      .Set("map_type", m.MapType)
      .Set("internal_code", m.InternalCode)
      .Set("export_code", m.ExportCode)
      .Take();
}

Json ToJson(const ExportProfile& p) {
  return JsonObject()
      .Set("id", p.ID)
      .Set("name", p.Name)
      .OmitEmpty("description", p.Description)
      .OmitEmpty("target_system", p.TargetSystem)
      .Set("version", p.Version)
      .Set("granularity", p.Granularity)
      .Set("delimiter", p.Delimiter)
      .Set("quote_char", p.QuoteChar)
      .Set("line_ending", p.LineEnding)
      .Set("encoding", p.Encoding)
      .Set("include_header", p.IncludeHeader)
      .Set("include_footer", p.IncludeFooter)
      .Set("date_format", p.DateFormat)
      .Set("time_format", p.TimeFormat)
      .Set("duration_format", p.DurationFormat)
      .Set("is_active", p.IsActive)
      .Set("is_default", p.IsDefault)
      .Set("created_at", TimeValue(p.CreatedAt))
      .Set("updated_at", TimeValue(p.UpdatedAt))
      .OmitEmpty("columns", ToJsonList(p.Columns))
      .OmitEmpty("code_maps", ToJsonList(p.CodeMaps))
      .Take();
}

Json ToJson(const ExportBatch& b) {
  return JsonObject()
      .Set("id", b.ID)
      .Set("period_id", b.PeriodID)
      .Set("export_profile_id", b.ExportProfileID)
      .Set("profile_version", b.ProfileVersion)
      .Set("batch_version", b.BatchVersion)
      .Set("filename", b.Filename)
      .Set("row_count", b.RowCount)
      .Set("sha256_checksum", b.SHA256Checksum)
      .Set("stored_file_path", b.StoredFilePath)
      .Set("manifest_json", b.ManifestJSON)
      .Set("status", b.Status)
      .Set("created_by", b.CreatedBy)
      .Set("created_at", TimeValue(b.CreatedAt))
      .OmitEmpty("created_by_username", b.CreatedByUsername)
      .OmitEmpty("profile_name", b.ProfileName)
      .OmitEmpty("period_name", b.PeriodName)
      .Take();
}

// Defined before the ExportProfile reader, whose List call on "columns" runs it once per array
// element.
template <>
Result<ExportProfileColumn> FromJson<ExportProfileColumn>(const Json& j) {
  ExportProfileColumn c;
  Decoder r(j);
  r.Uuid("id", c.ID);
  r.Uuid("export_profile_id", c.ExportProfileID);
  // ColumnOrder is range-checked as an int, but nothing here checks it for duplicates or gaps
  // across the profile's columns.
  r.Int("column_order", c.ColumnOrder);
  r.Text("header_label", c.HeaderLabel);
  r.Text("source_field", c.SourceField);
  r.Text("constant_value", c.ConstantValue);
  r.Text("format_pattern", c.FormatPattern);
  // Null leaves PaddingWidth as it was; only a non-integer or a number outside int range is an
  // error.
  r.Int("padding_width", c.PaddingWidth);
  r.Text("default_value", c.DefaultValue);
  return r.Finish(std::move(c));
}

// Run once per element of "code_maps" by the ExportProfile reader.
template <>
Result<ExportCodeMap> FromJson<ExportCodeMap>(const Json& j) {
  ExportCodeMap m;
  Decoder r(j);
  r.Uuid("id", m.ID);
  r.Uuid("export_profile_id", m.ExportProfileID);
  r.Text("map_type", m.MapType);
  r.Text("internal_code", m.InternalCode);
  r.Text("export_code", m.ExportCode);
  return r.Finish(std::move(m));
}

template <>
Result<ExportProfile> FromJson<ExportProfile>(const Json& j) {
  ExportProfile p;
  Decoder r(j);
  r.Uuid("id", p.ID);
  r.Text("name", p.Name);
  r.Text("description", p.Description);
  r.Text("target_system", p.TargetSystem);
  r.Int("version", p.Version);
  r.Text("granularity", p.Granularity);
  r.Text("delimiter", p.Delimiter);
  // Any text of any length is accepted; only a NUL inside it or a non-string is refused.
  r.Text("quote_char", p.QuoteChar);
  r.Text("line_ending", p.LineEnding);
  r.Text("encoding", p.Encoding);
  r.Bool("include_header", p.IncludeHeader);
  r.Bool("include_footer", p.IncludeFooter);
  r.Text("date_format", p.DateFormat);
  r.Text("time_format", p.TimeFormat);
  r.Text("duration_format", p.DurationFormat);
  r.Bool("is_active", p.IsActive);
  r.Bool("is_default", p.IsDefault);
  r.Time("created_at", p.CreatedAt);
  r.Time("updated_at", p.UpdatedAt);
  // Null empties Columns, and a bad element stops the list and keeps that element's error; Columns
  // is replaced only when every element decodes.
  r.List("columns", p.Columns);
  // Has no effect when columns already failed, since Find then returns nullptr.
  r.List("code_maps", p.CodeMaps);
  // Fails with the first error from any member, including one inside a nested column or code map.
  return r.Finish(std::move(p));
}

}  // namespace kestrelon::models
