/*
 * Places a shift template on the real time line for a work date. Clock texts are parsed loosely
 * into hour and minute and added to the date as local wall time. The end is pushed to the next day
 * when the shift crosses midnight or ends at or before its start, and both ends are converted
 * through the site zone. PunchWindow widens that span by the template's early-in and late-out
 * allowances.
 */
#include "shift/window.h"

#include <cstdint>
#include <limits>

namespace kestrelon::shift {

using namespace std::chrono;

namespace {

// Reads an optionally signed decimal integer at `pos`; false (and pos
// unchanged) when there is none or it does not fit an int.
bool readInt(std::string_view s, size_t& pos, int& value) {
  size_t i = pos;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t digits = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    // The bound is checked after each digit, so a long digit run stops before the int64
    // accumulator can overflow.
    if (v > std::numeric_limits<int>::max()) return false;
    ++i;
  }
  if (i == digits) return false;
  value = static_cast<int>(neg ? -v : v);
  pos = i;
  return true;
}

}  // namespace

ClockTime parseClock(std::string_view text) {
  ClockTime t;
  size_t pos = 0;
  // On malformed text, the fields not yet read keep their default values. Anything after the
  // minute, such as ":15" seconds, is ignored.
  if (!readInt(text, pos, t.Hour)) return t;
  if (pos >= text.size() || text[pos] != ':') return t;
  ++pos;
  readInt(text, pos, t.Minute);
  return t;
}

LocalTime WallTime(Date d, ClockTime t) {
  // Hours are not bounded here, so a clock of 25:00 lands at 01:00 on the following day.
  return LocalTime(duration_cast<Nanos>(d.time_since_epoch() + hours(t.Hour) + minutes(t.Minute)));
}

ShiftSpan PlaceSpan(const Zone& zone, LocalTime startWall, LocalTime endWall, bool nextDay) {
  if (nextDay || endWall <= startWall) endWall += days(1);
  ShiftSpan s{zone.FromLocal(startWall), zone.FromLocal(endWall)};
  // If zone conversion puts the end before the start, the span collapses to zero length at the
  // start.
  if (s.End < s.Start) s.End = s.Start;
  return s;
}

ShiftSpan ShiftWindow(Date workDate, const models::ShiftTemplate& shift, const Zone& zone) {
  return PlaceSpan(zone, WallTime(workDate, parseClock(shift.StartTime)), WallTime(workDate, parseClock(shift.EndTime)),
                   shift.CrossesMidnight);
}

ShiftSpan PunchWindow(Date workDate, const models::ShiftTemplate& shift, const Zone& zone) {
  const ShiftSpan span = ShiftWindow(workDate, shift, zone);
  // For an 08:00 start with 15 early-in minutes, the punch window opens at 07:45.
  return {span.Start - minutes(shift.EarlyInAllowanceMins), span.End + minutes(shift.LateOutAllowanceMins)};
}

}  // namespace kestrelon::shift
