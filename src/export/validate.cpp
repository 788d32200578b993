/*
 * Checks export profiles, columns and code maps against fixed allowed sets, each function
 * returning the first rule broken as a plain error. validateProfile fills empty settings with
 * defaults first, so an empty setting never fails, and the caller's profile keeps the filled
 * defaults even when a later check fails.
 */
#include "export/validate.h"

#include <algorithm>

#include "common/text.h"
#include "export/format.h"

namespace kestrelon::exports {

namespace {

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
  // A linear search; the allowed sets hold at most nineteen entries.
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool DatePattern(std::string_view v) {
  return OneOf(v, std::array<std::string_view, 3>{kDateISO, kDateDMY, kDateMDY});
}

// Only a truly empty field is filled; a field of spaces counts as a value and then meets the
// checks as it is.
void Default(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

}  // namespace

void fillProfileDefaults(models::ExportProfile& p) {
  Default(p.Granularity, "per_day");
  Default(p.Delimiter, ",");
  Default(p.QuoteChar, "\"");
  Default(p.Encoding, "UTF-8");
  Default(p.LineEnding, "CRLF");
  Default(p.DateFormat, kDateISO);
  Default(p.DurationFormat, kDecimalHours);
}

Status validateProfile(models::ExportProfile& p) {
  fillProfileDefaults(p);
  if (p.Granularity != "per_day" && p.Granularity != "summary") {
    return PlainError("supported detail levels are per_day and summary");
  }
  if (!OneOf(p.Delimiter, std::array<std::string_view, 4>{",", ";", "\t", "|"})) {
    return PlainError("unsupported delimiter");
  }
  if (p.QuoteChar != "\"") return PlainError("CSV quote character must be a double quote");
  if (p.Encoding != "UTF-8" && p.Encoding != "ASCII") return PlainError("encoding must be UTF-8 or ASCII");
  if (p.LineEnding != "LF" && p.LineEnding != "CRLF") return PlainError("line ending must be LF or CRLF");
  // Refused outright: renderFile writes a header and data rows only, never a footer.
  if (p.IncludeFooter) return PlainError("footer rows are not supported");
  if (!DatePattern(p.DateFormat)) return PlainError("unsupported date format");
  if (!OneOf(p.DurationFormat, std::array<std::string_view, 3>{kDecimalHours, kHoursMinutes, kWholeMinutes})) {
    return PlainError("unsupported duration format");
  }
  return {};
}

Status validateColumn(const models::ExportProfileColumn& c) {
  if (!OneOf(c.SourceField, kSourceFields)) return PlainError("unsupported source field");
  // The label must hold more than spaces; order and padding width may be zero, and padding width
  // is capped at 1000.
  if (TrimSpace(c.HeaderLabel).empty() || c.ColumnOrder < 0 || c.PaddingWidth < 0 || c.PaddingWidth > 1000) {
    return PlainError("invalid export column");
  }
  // An empty pattern always passes; a nonempty one needs a work_date column and one of the three
  // date patterns.
  if (!c.FormatPattern.empty() && (c.SourceField != "work_date" || !DatePattern(c.FormatPattern))) {
    return PlainError("format overrides support date columns only");
  }
  return {};
}

Status validateCodeMap(const models::ExportCodeMap& m) {
  if (!OneOf(m.MapType, kMapTypes)) return PlainError("unsupported code map type");
  // Codes made only of spaces count as missing, but nothing is trimmed here.
  if (TrimSpace(m.InternalCode).empty() || TrimSpace(m.ExportCode).empty()) {
    return PlainError("code map values are required");
  }
  return {};
}

}  // namespace kestrelon::exports
