// Where a shift lies on the calendar: time-of-day texts ("HH:MM"), the shift's
// start and end instants on a work date in the site zone, and the punch window
// around them. Shared by the day computation, the day rebuild, punch
// compilation and the weekly overtime evaluation, so all of them place a
// shift the same way.
#pragma once

#include <string_view>

#include "common/time.h"
#include "models/models.h"

namespace kestrelon::shift {

// A time of day as read from a shift's texts.
struct ClockTime {
  int Hour = 0;
  int Minute = 0;
};

// "08:00" and "08:00:00" give 8 and 0; whatever follows the minutes is
// ignored; on a malformed text what was read stands and the rest is 0.
ClockTime parseClock(std::string_view text);

// A time of day on a calendar date, as a wall time (no zone applied).
LocalTime WallTime(Date d, ClockTime t);

struct ShiftSpan {
  Instant Start{};
  Instant End{};
};

// Places [start wall, end wall] on the zone's timeline; the end moves one
// calendar day later when nextDay is set or it is not after the start. The
// calendar decision uses wall-clock times, so a daylight-saving change inside
// the span cannot move the end a day by itself; an end the change would still
// put before the start is clamped to the start.
ShiftSpan PlaceSpan(const Zone& zone, LocalTime startWall, LocalTime endWall, bool nextDay);

// The shift's start and end instants on a work date in a zone. The end moves
// one calendar day later when the shift crosses midnight or its end is not
// after its start. That decision is taken on wall-clock times; a daylight
// saving jump that would still put the end before the start (a start inside
// a skipped hour) yields an empty span at the start, never a negative one.
ShiftSpan ShiftWindow(Date workDate, const models::ShiftTemplate& shift, const Zone& zone);

// The punches of a work date with a shift: from the shift's start less its
// own early-in allowance to its end plus its own late-out allowance (no
// policy fallback), end exclusive.
ShiftSpan PunchWindow(Date workDate, const models::ShiftTemplate& shift, const Zone& zone);

}  // namespace kestrelon::shift
