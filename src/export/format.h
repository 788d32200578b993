// The pure text rules of a payroll file: durations in the three formats with
// integer arithmetic only, calendar dates in the three patterns, the
// file-name-safe form of a period name, the export file's name, and the test
// that a path lies inside the export directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace kestrelon::exports {

// Duration formats of a profile.
inline constexpr std::string_view kDecimalHours = "decimal_hours";
inline constexpr std::string_view kHoursMinutes = "hh_mm";
inline constexpr std::string_view kWholeMinutes = "whole_minutes";

// Date patterns of a profile or a work_date column.
inline constexpr std::string_view kDateISO = "yyyy-MM-dd";
inline constexpr std::string_view kDateDMY = "dd/MM/yyyy";
inline constexpr std::string_view kDateMDY = "MM/dd/yyyy";

// Minutes as the duration format writes them: "hh_mm" is hours (at least two
// digits), a colon and two digits of minutes (125 -> "02:05", 6000 ->
// "100:00"); "whole_minutes" is the minutes in decimal; anything else is hours
// with exactly two decimals, rounded to the nearest hundredth (1 -> "0.02",
// 125 -> "2.08", 90 -> "1.50"). A negative figure is written with a leading
// minus and the magnitude in the same form.
std::string duration(int64_t minutes, std::string_view format);

// "MM/dd/yyyy" gives 12/31/2026, "dd/MM/yyyy" 31/12/2026, anything else
// 2026-12-31.
std::string formatDate(Date d, std::string_view pattern);

// Every run of characters other than ASCII letters, digits, '.', '_' and '-'
// becomes one '_'; leading and trailing '.' and '_' are removed; an empty
// result is "period".
std::string safeName(std::string_view text);

// "export_<safe period name>_<first 8 characters of the period id>_v<version>.csv".
std::string batchFileName(std::string_view periodName, std::string_view periodID, int batchVersion);

// A path made lexically clean: repeated and trailing separators, "." and
// resolvable ".." elements removed ("" becomes ".").
std::string cleanPath(std::string_view path);
// dir joined with name, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);
// The relative path from base to target, both cleaned; none when one is
// absolute and the other is not, or when base climbs out through "..".
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

// Whether candidate lies strictly inside dir, judged on the text of the two
// paths: the relative path from dir to candidate must exist and be neither
// ".", "..", absolute, nor begin with "../".
bool pathWithin(std::string_view dir, std::string_view candidate);

}  // namespace kestrelon::exports
