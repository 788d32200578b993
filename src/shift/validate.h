// The rules of a shift template as the shift service writes it: the required
// texts, the creation defaults and the validation of types, minute fields,
// times of day and split-shift segments. Pure; each failure is a plain error
// with its sentence.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "models/schedule.h"

namespace kestrelon::shift {

// A time of day written "H:MM" or "HH:MM" (hour 0 to 23, minute 00 to 59)
// and nothing else, as minutes after midnight.
std::optional<int> ParseHourMinute(std::string_view text);

// Trims and upper-cases the code, trims the name, and requires both and the
// start and end times ("shift code is required", "shift name is required",
// "start time and end time are required"). Creation and update alike.
[[nodiscard]] Status NormaliseTemplate(models::ShiftTemplate& t);

// Creation only: no type is a day shift, no colour the default colour, and
// expected minutes of 0 or less a working day of 480.
void ApplyCreationDefaults(models::ShiftTemplate& t);

// Checks, in this order, stopping at the first failure: the type, the six
// minute fields (0..1440), the start and end times, and for a split shift its
// two to four segments, which must lie in order, without overlap, inside the
// shift window. An end at or before the start is taken as the next day even
// when the template does not say it crosses midnight.
[[nodiscard]] Status ValidateTemplate(const models::ShiftTemplate& t);

}  // namespace kestrelon::shift
