// The small rules of the day computation: gaps, outages, rounding and the
// day-length checks (shift placement is the shift package's).
#include <algorithm>
#include <cmath>

#include "attendance/engine.h"

namespace kestrelon::attendance {

using namespace std::chrono;

namespace {

// The shift's own grace wins when above zero; zero or less falls back to the policy's, e.g. shift
// 0 and policy 15 give 15. graceOut does the same for leaving.
int graceIn(const models::ShiftTemplate& shift, const AttendancePolicy& p) {
  return shift.GraceInMins > 0 ? shift.GraceInMins : p.GraceInMins;
}
int graceOut(const models::ShiftTemplate& shift, const AttendancePolicy& p) {
  return shift.GraceOutMins > 0 ? shift.GraceOutMins : p.GraceOutMins;
}

// Minutes where [a0,a1) and [b0,b1) intersect; disjoint or touching ranges give 0. E.g.
// 09:00-12:00 against 11:00-13:00 gives 60.
int64_t overlapMinutes(Instant a0, Instant a1, Instant b0, Instant b1) {
  const Instant lo = std::max(a0, b0), hi = std::min(a1, b1);
  return hi > lo ? WholeMinutes(hi - lo) : 0;
}

}  // namespace

// A current status of kStatusIncomplete or kStatusOpen is kept, so a later step cannot replace it;
// any other status gives way to next.
std::string statusUnless(std::string_view current, std::string_view next) {
  if (current == kStatusIncomplete || current == kStatusOpen) return std::string(current);
  return std::string(next);
}

// Adds the positive gaps from each session's previous out time to its in time, in the order given;
// an open previous session or an overlap adds nothing. E.g. 09:00-12:00 then 12:45-17:00 gives 45.
int64_t sessionGapMinutes(const std::vector<models::AttendanceSession>& sessions) {
  int64_t total = 0;
  for (size_t i = 1; i < sessions.size(); ++i) {
    const auto& prev = sessions[i - 1];
    if (!prev.OutTime) continue;
    const int64_t gap = WholeMinutes(sessions[i].InTime - *prev.OutTime);
    if (gap > 0) total += gap;
  }
  return total;
}

// The shift window is widened by the shift's early-in and late-out allowances; an outage with no
// end or a zero end lasts until now. The test is strict, so an outage ending exactly at the
// widened start does not count.
bool overlapsOutage(const std::vector<TimeRange>& outages, Instant shiftStart, Instant shiftEnd,
                    const models::ShiftTemplate& shift, Instant now) {
  const Instant from = shiftStart - minutes(shift.EarlyInAllowanceMins);
  const Instant to = shiftEnd + minutes(shift.LateOutAllowanceMins);
  for (const auto& o : outages) {
    const Instant end = (!o.End || IsZero(*o.End)) ? now : *o.End;
    if (o.Start < to && end > from) return true;
  }
  return false;
}

AttendancePolicy defaultPolicy() {
  AttendancePolicy p;
  p.Version = 0;
  p.GraceInMins = 15;
  p.GraceOutMins = 15;
  p.RoundingRule = "none";
  p.EarlyInAllowanceMins = 120;
  p.LateOutAllowanceMins = 240;
  p.DuplicateWindowSeconds = 60;
  p.AbsenceCutoffHours = 4;
  return p;
}

// An unknown rule, "none" included, returns the minutes unchanged. E.g. 52: up_15 gives 60,
// down_15 45, nearest_15 45, nearest_10 50.
int applyRounding(int minutes, std::string_view rule) {
  const double m = minutes;
  if (rule == "up_15") return static_cast<int>(std::ceil(m / 15)) * 15;
  if (rule == "down_15") return static_cast<int>(std::floor(m / 15)) * 15;
  // std::round rounds halves away from zero.
  if (rule == "nearest_5") return static_cast<int>(std::round(m / 5)) * 5;
  if (rule == "nearest_10") return static_cast<int>(std::round(m / 10)) * 10;
  if (rule == "nearest_15") return static_cast<int>(std::round(m / 15)) * 15;
  return minutes;
}

// Short day when worked time is below expected minus both graces: 480 expected with 15 and 15
// grace warns under 450. Long day when above expected plus the late-out allowance (the shift's,
// else the policy's), e.g. 480+240=720.
void checkDayLength(const RebuildOutput& out, int64_t sessionTotal, const Raise& raise, const RebuildInput& in) {
  if (in.IsHoliday || !in.Shift) return;
  const auto& shift = *in.Shift;
  const int gIn = graceIn(shift, in.Policy), gOut = graceOut(shift, in.Policy);
  const int64_t expected = shift.ExpectedWorkMins;
  if (expected > 0) {
    if (out.WorkedMinutes < expected - gIn - gOut) raise(kShortDay, kSeverityWarning);
    const int64_t over = shift.LateOutAllowanceMins > 0 ? shift.LateOutAllowanceMins : in.Policy.LateOutAllowanceMins;
    if (over > 0 && out.WorkedMinutes > expected + over) raise(kLongDay, kSeverityWarning);
  }
  if (shift.ShiftType == "split") {
    if (shift.Segments.size() < 2) raise(kSplitConfigurationRequired, kSeverityWarning);
    if (out.Sessions.size() < 2) raise(kIncompleteSplit, kSeverityWarning);
    const Zone zone = in.Loc ? *in.Loc : Zone::UTC();
    const Instant shiftStart = ShiftWindow(in.WorkDate, shift, zone).Start;
    const Date startDate = zone.DateOf(shiftStart);
    for (const auto& seg : shift.Segments) {
      LocalTime startWall = shift::WallTime(startDate, parseClock(seg.Start));
      // A segment clock time that falls before the shift's start belongs to the next day, as in a
      // night shift.
      if (zone.FromLocal(startWall) < shiftStart) startWall += days(1);
      const Date segDate = Date(floor<days>(startWall).time_since_epoch());
      const ShiftSpan span = shift::PlaceSpan(zone, startWall, shift::WallTime(segDate, parseClock(seg.End)), false);
      int64_t covered = 0;
      for (const auto& s : out.Sessions) {
        if (s.OutTime) covered += overlapMinutes(s.InTime, *s.OutTime, span.Start, span.End);
      }
      if (covered < WholeMinutes(span.End - span.Start) - gIn - gOut) {
        raise(kIncompleteSplit, kSeverityWarning);
        break;
      }
    }
    return;
  }
  // Non-split shifts only: the gaps between sessions must reach half the unpaid break, e.g. a
  // 60-minute break warns when they total under 30.
  if (shift.UnpaidBreakMins > 0 && sessionTotal >= minBreakEligibleMins &&
      sessionGapMinutes(out.Sessions) < shift.UnpaidBreakMins / 2) {
    raise(kMissedBreak, kSeverityWarning);
  }
}

}  // namespace kestrelon::attendance
