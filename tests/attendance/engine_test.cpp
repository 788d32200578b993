// The day computation, case by case. Each case is described by a compact
// text of its output so a table row reads as the whole expected day.
#include "attendance/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace kestrelon::attendance {
namespace {

using namespace std::chrono;

// Every time built by T and every day offset printed by Clock is measured from this date, taken at
// UTC midnight.
const Date kDay = sys_days(year{2024} / March / 5);  // a Tuesday

// "08:00", "08:00:40", "+1 06:00" (next day) on kDay in UTC.
Instant T(std::string_view hm) {
  Date d = kDay;
  // Only a "+1 " prefix is understood; any other prefix is left in the text for sscanf.
  if (hm.starts_with("+1 ")) {
    d += days(1);
    hm.remove_prefix(3);
  }
  // The fields start at zero because sscanf leaves unmatched fields alone, so "08:00" gets 0
  // seconds and "8" gets 0 minutes.
  int h = 0, m = 0, s = 0;
  std::sscanf(std::string(hm).c_str(), "%d:%d:%d", &h, &m, &s);
  return Instant(d) + hours(h) + minutes(m) + seconds(s);
}

// Turns an instant back into T's notation: "HH:MM", with ":SS" only when the seconds are non-zero,
// and a "+N " prefix when the instant falls N days after kDay. For example, 2024-03-10 07:45 UTC
// prints as "+5 07:45".
std::string Clock(Instant t) {
  const auto d = floor<days>(t);
  const hh_mm_ss hms(floor<seconds>(t - d));
  char buf[32];
  if (hms.seconds().count() != 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
  }
  const auto offset = (Date(d) - kDay).count();
  return offset == 0 ? buf : "+" + std::to_string(offset) + " " + buf;
}

// status worked/rounded/break late/early first-last [sessions] {exceptions}
std::string Describe(const RebuildOutput& o) {
  // Builds the compact line: status, " ABS" when flagged absent, worked/rounded, break, late and
  // early minutes, then first-in..last-out, with "-" for a missing end.
  std::string s = o.DayStatus + (o.IsAbsent ? " ABS" : "") + " w=" + std::to_string(o.WorkedMinutes) + "/" +
                  std::to_string(o.RoundedWorkedMinutes) + " b=" + std::to_string(o.BreakMinutes) +
                  " late=" + std::to_string(o.LateMinutes) + " early=" + std::to_string(o.EarlyOutMinutes) + " " +
                  (o.FirstIn ? Clock(*o.FirstIn) : "-") + ".." + (o.LastOut ? Clock(*o.LastOut) : "-") + " [";
  for (size_t i = 0; i < o.Sessions.size(); ++i) {
    const auto& x = o.Sessions[i];
    if (i) s += ",";
    // As a side check, sessions must be numbered 1, 2, 3 and so on, in the order given.
    EXPECT_EQ(x.SessionSeq, static_cast<int>(i) + 1);
    s += Clock(x.InTime) + "-" + (x.OutTime ? Clock(*x.OutTime) : "open") + "/" + std::to_string(x.WorkedMinutes);
  }
  s += "] {";
  for (size_t i = 0; i < o.Exceptions.size(); ++i) {
    const auto& e = o.Exceptions[i];
    // Every raised exception is expected to be in the "open" state, so only code and severity are
    // printed.
    EXPECT_EQ(e.Status, "open");
    if (i) s += ",";
    s += e.ExceptionCode + ":" + e.Severity;
  }
  return s + "}";
}

// An 08:00–16:00 fixed shift with no break, expected minutes, grace or allowances of its own, so
// the policy's values apply.
models::ShiftTemplate DayShift() {
  models::ShiftTemplate s;
  s.ShiftType = "fixed";
  s.StartTime = "08:00:00";
  s.EndTime = "16:00:00";
  return s;
}

AttendancePolicy DefaultPolicy() { return defaultPolicy(); }

// One punch for Input: a time in T's notation, a direction copied verbatim (no case folding), and
// whether it is void.
struct P {
  const char* at;
  const char* dir;
  bool void_ = false;
};

// Punch IDs are "p1", "p2" and so on in the order given, all with source "clock". The work date is
// always kDay, and the policy is the default.
RebuildInput Input(std::vector<P> punches, std::optional<models::ShiftTemplate> shift, const char* now) {
  RebuildInput in;
  in.WorkDate = kDay;
  in.Shift = std::move(shift);
  in.Policy = DefaultPolicy();
  in.Now = T(now);
  int n = 0;
  for (const auto& p : punches) {
    models::PunchEvent e;
    e.ID = "p" + std::to_string(++n);
    e.PunchTime = T(p.at);
    e.Direction = p.dir;
    e.IsVoid = p.void_;
    e.Source = "clock";
    in.Punches.push_back(e);
  }
  return in;
}

std::string Compute(const RebuildInput& in) { return Describe(Engine().RebuildEmployeeDay(in)); }

// The day shift with an unpaid break and expected work minutes; an expected value of 0 leaves
// day-length checks without a target.
models::ShiftTemplate WithBreak(int unpaid, int expected = 0) {
  auto s = DayShift();
  s.UnpaidBreakMins = unpaid;
  s.ExpectedWorkMins = expected;
  return s;
}

struct Case {
  const char* name;
  std::vector<P> punches;
  std::optional<models::ShiftTemplate> shift;
  const char* now;
  const char* want;
};

// The optional tweak edits each input before it is computed, and SCOPED_TRACE tags any failure
// with the case name.
void RunCases(const std::vector<Case>& cases, const std::function<void(RebuildInput&)>& tweak = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.punches, c.shift, c.now);
    if (tweak) tweak(in);
    EXPECT_EQ(Compute(in), c.want);
  }
}

// The rows below show how the break is taken and recorded. In the first, sessions of 240 + 210 =
// 450 minutes have a 30-minute gap against a 60-minute break, so the remaining 30 minutes are
// deducted: w = 420, b = 30. In the second, a 29-minute gap is under half of 60, so MISSED_BREAK
// is raised and 31 minutes are deducted from 451.
TEST(RebuildEmployeeDay, PairingOnAScheduledDay) {
  // Two rows turn the day positional, so direction is taken by position: an "auto" punch, or "IN",
  // which is not equal to "in". In the twelve-punch row, punches within a minute of the previous
  // one collapse. The 16:04 exit has no entry before it, so MISSED_IN is raised. The 31-minute gap
  // covers the 30-minute break, so b = 0. An open session's gap is not counted, so the
  // entry-after-entry row deducts the whole 60 from 415.
  RunCases({
      {"four punches, break taken between sessions",
       {{"08:00", "in"}, {"12:00", "out"}, {"12:30", "in"}, {"16:00", "out"}},
       WithBreak(60),
       "+1 00:00",
       "present w=420/420 b=30 late=0 early=0 08:00..16:00 [08:00-12:00/240,12:30-16:00/210] {}"},
      {"a 29-minute gap is less than half the break",
       {{"08:00", "in"}, {"12:00", "out"}, {"12:29", "in"}, {"16:00", "out"}},
       WithBreak(60),
       "+1 00:00",
       "present w=420/420 b=31 late=0 early=0 08:00..16:00 [08:00-12:00/240,12:29-16:00/211] "
       "{MISSED_BREAK:warning}"},
      {"exit inside the duplicate window is dropped, leaving an open session",
       {{"08:00:00", "in"}, {"08:00:40", "out"}},
       DayShift(),
       "10:00",
       "open w=0/0 b=0 late=0 early=0 08:00..- [08:00-open/0] {DUPLICATE_PUNCH:info}"},
      {"an auto punch makes the day positional",
       {{"08:00", "in"}, {"12:00", "out"}, {"13:00", "auto"}},
       DayShift(),
       "14:00",
       "open w=240/240 b=0 late=0 early=0 08:00..12:00 [08:00-12:00/240,13:00-open/0] {}"},
      {"directions are compared exactly: \"IN\" makes the day positional",
       {{"08:00", "out"}, {"16:00", "IN"}},
       DayShift(),
       "+1 00:00",
       "present w=480/480 b=0 late=0 early=0 08:00..16:00 [08:00-16:00/480] {}"},
      {"positional open day past the late-out allowance is a missed exit",
       {{"08:00", "in"}, {"12:00", "out"}, {"13:00", "auto"}},
       DayShift(),
       "20:00",
       "incomplete w=240/240 b=0 late=0 early=0 08:00..12:00 [08:00-12:00/240,13:00-open/0] "
       "{MISSED_OUT:critical}"},
      {"entry after entry: open session, no early-out or day-length checks, whole break deducted",
       {{"08:00", "in"}, {"08:05", "in"}, {"15:00", "out"}},
       WithBreak(60, 480),
       "+1 00:00",
       "incomplete w=355/355 b=60 late=0 early=0 08:00..15:00 [08:00-open/0,08:05-15:00/415] "
       "{MISSED_OUT:critical}"},
      {"only an exit",
       {{"16:00", "out"}},
       DayShift(),
       "+1 00:00",
       "incomplete w=0/0 b=0 late=0 early=0 -..- [] {MISSED_IN:critical}"},
      {"a stray exit before the day's pair",
       {{"07:00", "out"}, {"08:00", "in"}, {"15:00", "out"}},
       DayShift(),
       "+1 00:00",
       "incomplete w=420/420 b=0 late=0 early=0 08:00..15:00 [08:00-15:00/420] {MISSED_IN:critical}"},
      {"void punches are ignored and input order does not matter",
       {{"16:00", "out"}, {"09:00", "in", true}, {"08:00", "in"}},
       DayShift(),
       "+1 00:00",
       "present w=480/480 b=0 late=0 early=0 08:00..16:00 [08:00-16:00/480] {}"},
      {"two missed exits raise MISSED_OUT once",
       {{"08:00", "in"}, {"09:00", "in"}, {"10:00", "in"}, {"16:00", "out"}},
       DayShift(),
       "+1 00:00",
       "incomplete w=360/360 b=0 late=0 early=0 08:00..16:00 [08:00-open/0,09:00-open/0,10:00-16:00/360] "
       "{MISSED_OUT:critical}"},
      {"a twelve-punch day with duplicates",
       {{"07:58:10", "in"},
        {"07:58:40", "in"},
        {"07:59:05", "in"},
        {"12:00", "out"},
        {"12:00:30", "out"},
        {"12:31", "in"},
        {"12:31:20", "in"},
        {"16:02", "out"},
        {"16:02:59", "out"},
        {"16:04", "out"},
        {"16:04:10", "out"},
        {"16:04:20", "out"}},
       WithBreak(30, 450),
       "+1 00:00",
       "incomplete w=452/452 b=0 late=0 early=0 07:58:10..16:02 [07:58:10-12:00/241,12:31-16:02/211] "
       "{DUPLICATE_PUNCH:info,MISSED_IN:critical}"},
      {"seconds are truncated from session minutes",
       {{"08:00:59", "in"}, {"16:00:30", "out"}},
       DayShift(),
       "+1 00:00",
       "present w=479/479 b=0 late=0 early=0 08:00:59..16:00:30 [08:00:59-16:00:30/479] {}"},
  });
}

// With the policy's grace, 15 minutes as the rows show, arriving at 08:15:00 is on time. Arriving
// at 08:15:30 counts late as whole minutes since the start, 15 and not 0.5. SHORT_DAY fires below
// expected minus both graces, 480 − 15 − 15 = 450, so 449 is short and 450 is not. LONG_DAY fires
// above expected plus the shift's 60-minute allowance: 541 > 540.
TEST(RebuildEmployeeDay, LatenessEarlyOutAndDayLength) {
  auto expected480 = WithBreak(0, 480);
  auto flexible = expected480;
  flexible.ShiftType = "flexible";
  auto ownGrace = DayShift();
  ownGrace.GraceInMins = 5;
  ownGrace.GraceOutMins = 5;
  auto longDay = WithBreak(0, 480);
  longDay.LateOutAllowanceMins = 60;
  // Early-out minutes are counted from the exit to the shift end once the grace is exceeded: a
  // 15:44 exit gives 16, not 1.
  RunCases({
      {"at the end of the policy grace is not late",
       {{"08:15:00", "in"}, {"16:00", "out"}},
       DayShift(),
       "+1 00:00",
       "present w=465/465 b=0 late=0 early=0 08:15..16:00 [08:15-16:00/465] {}"},
      {"30 seconds past the grace is late by the full 15 minutes",
       {{"08:15:30", "in"}, {"16:00", "out"}},
       DayShift(),
       "+1 00:00",
       "late w=464/464 b=0 late=15 early=0 08:15:30..16:00 [08:15:30-16:00/464] {LATE_IN:warning}"},
      {"the shift's own grace wins over the policy's",
       {{"08:06", "in"}, {"15:54", "out"}},
       ownGrace,
       "+1 00:00",
       "late w=468/468 b=0 late=6 early=6 08:06..15:54 [08:06-15:54/468] {LATE_IN:warning,EARLY_OUT:warning}"},
      {"leaving within the grace is no early out",
       {{"08:00", "in"}, {"15:45", "out"}},
       DayShift(),
       "+1 00:00",
       "present w=465/465 b=0 late=0 early=0 08:00..15:45 [08:00-15:45/465] {}"},
      {"leaving a minute earlier is",
       {{"08:00", "in"}, {"15:44", "out"}},
       DayShift(),
       "+1 00:00",
       "present w=464/464 b=0 late=0 early=16 08:00..15:44 [08:00-15:44/464] {EARLY_OUT:warning}"},
      {"short day below expected less both graces",
       {{"08:00", "in"}, {"15:29", "out"}},
       expected480,
       "+1 00:00",
       "present w=449/449 b=0 late=0 early=31 08:00..15:29 [08:00-15:29/449] {EARLY_OUT:warning,SHORT_DAY:warning}"},
      {"exactly expected less both graces is not short",
       {{"08:00", "in"}, {"15:30", "out"}},
       expected480,
       "+1 00:00",
       "present w=450/450 b=0 late=0 early=30 08:00..15:30 [08:00-15:30/450] {EARLY_OUT:warning}"},
      {"long day above expected plus the shift's late-out allowance",
       {{"07:00", "in"}, {"16:01", "out"}},
       longDay,
       "+1 00:00",
       "present w=541/541 b=0 late=0 early=0 07:00..16:01 [07:00-16:01/541] {LONG_DAY:warning}"},
      {"a flexible shift is never late nor early",
       {{"10:00", "in"}, {"14:00", "out"}},
       flexible,
       "+1 00:00",
       "present w=240/240 b=0 late=0 early=0 10:00..14:00 [10:00-14:00/240] {SHORT_DAY:warning}"},
  });
}

// Here the shift has no late-out allowance, so the policy's 60 minutes sets the long-day limit at
// 480 + 60 = 540, and 541 is long. With the policy value at 0, the same 541 minutes raise nothing.
TEST(RebuildEmployeeDay, LongDayFallsBackToThePolicyAllowance) {
  auto in = Input({{"07:00", "in"}, {"16:01", "out"}}, WithBreak(0, 480), "+1 00:00");
  in.Policy.LateOutAllowanceMins = 60;
  EXPECT_EQ(Compute(in), "present w=541/541 b=0 late=0 early=0 07:00..16:01 [07:00-16:01/541] {LONG_DAY:warning}");
  in.Policy.LateOutAllowanceMins = 0;
  EXPECT_EQ(Compute(in), "present w=541/541 b=0 late=0 early=0 07:00..16:01 [07:00-16:01/541] {}");
}

// The day is "scheduled" before the 08:00 start and "open" from the start on. It turns absent only
// after 16:00 plus the cutoff: 20:00:00 is still open, 20:00:01 is absent.
TEST(RebuildEmployeeDay, ScheduledDayWithoutPunchesOverTime) {
  const struct {
    const char* now;
    const char* want;
  } cases[] = {
      {"07:59", "scheduled w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"08:00", "open w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"20:00:00", "open w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"20:00:01", "absent ABS w=0/0 b=0 late=0 early=0 -..- [] {ABSENT:critical}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(Compute(Input({}, DayShift(), c.now)), c.want);
  }
  auto in = Input({}, DayShift(), "+1 00:00");
  in.Policy.AbsenceCutoffHours = 0;  // falls back to 4 hours
  EXPECT_EQ(Compute(in), "absent ABS w=0/0 b=0 late=0 early=0 -..- [] {ABSENT:critical}");
  // With the cutoff falling back to 4 hours, 20:00 is still within 16:00 + 4 h, so the day stays
  // open.
  in.Now = T("20:00");
  EXPECT_EQ(Compute(in), "open w=0/0 b=0 late=0 early=0 -..- [] {}");
}

// The rows show the precedence: a rostered day off wins over both an absence code and a holiday.
// Work on a holiday is still checked for lateness and early exit: 09:00 against 08:00 gives 60,
// and 12:00 against 16:00 gives 240. It is not checked for SHORT_DAY, though 180 is far below 480.
// A roster entry without a shift suppresses UNSCHEDULED_WORK.
TEST(RebuildEmployeeDay, DaysThatAreNotWorkDays) {
  models::RosterAssignment dayOff;
  dayOff.IsDayOff = true;
  models::RosterAssignment leaveRoster;
  leaveRoster.AbsenceCodeID = "a1";
  models::RosterAssignment plainRoster;
  const struct {
    const char* name;
    bool shift;
    std::optional<models::RosterAssignment> roster;
    bool absenceCode;
    bool holiday;
    std::vector<P> punches;
    const char* want;
  } cases[] = {
      {"holiday without punches", true, std::nullopt, false, true, {}, "holiday w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"rostered day off", true, dayOff, false, false, {}, "day_off w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"absence code on the input",
       true,
       std::nullopt,
       true,
       false,
       {},
       "absence_code w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"absence code on the roster",
       true,
       leaveRoster,
       false,
       false,
       {},
       "absence_code w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"day off wins over leave", true, dayOff, true, true, {}, "day_off w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"nothing planned", false, std::nullopt, false, false, {}, "scheduled w=0/0 b=0 late=0 early=0 -..- [] {}"},
      {"worked day off: present, no lateness",
       true,
       dayOff,
       false,
       false,
       {{"09:00", "in"}, {"12:00", "out"}},
       "present w=180/180 b=0 late=0 early=0 09:00..12:00 [09:00-12:00/180] {WORKED_DAY_OFF:info}"},
      {"worked day off left open with a shift: missed exit at once",
       true,
       dayOff,
       false,
       false,
       {{"09:00", "in"}},
       "incomplete w=0/0 b=0 late=0 early=0 09:00..- [09:00-open/0] {MISSED_OUT:critical,WORKED_DAY_OFF:info}"},
      {"worked holiday: lateness checked, day length not",
       true,
       std::nullopt,
       false,
       true,
       {{"09:00", "in"}, {"12:00", "out"}},
       "late w=180/180 b=0 late=60 early=240 09:00..12:00 [09:00-12:00/180] "
       "{WORKED_HOLIDAY:info,LATE_IN:warning,EARLY_OUT:warning}"},
      {"roster entry without shift raises nothing",
       false,
       plainRoster,
       false,
       false,
       {{"09:00", "in"}, {"12:00", "out"}},
       "present w=180/180 b=0 late=0 early=0 09:00..12:00 [09:00-12:00/180] {}"},
      {"unscheduled work",
       false,
       std::nullopt,
       false,
       false,
       {{"09:00", "in"}, {"12:00", "out"}},
       "unscheduled w=180/180 b=0 late=0 early=0 09:00..12:00 [09:00-12:00/180] {UNSCHEDULED_WORK:warning}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When a row has a shift, it is always this 08:00–16:00 template with 480 expected minutes and
    // no break.
    auto shift = WithBreak(0, 480);
    auto in = Input(c.punches, c.shift ? std::optional(shift) : std::nullopt, "+1 00:00");
    in.Roster = c.roster;
    // A default-constructed absence code is enough to set the "absence_code" status.
    if (c.absenceCode) in.AbsenceCode = models::AbsenceCode{};
    in.IsHoliday = c.holiday;
    EXPECT_EQ(Compute(in), c.want);
  }
}

// With no shift, an open session becomes a missed exit 12 hours after its entry: 09:00 + 12 h =
// 21:00, and 20:59 is still open.
TEST(RebuildEmployeeDay, OpenDayWithoutShiftBecomesIncompleteAfterTwelveHours) {
  const struct {
    const char* now;
    const char* want;
  } cases[] = {
      {"20:59", "open w=0/0 b=0 late=0 early=0 09:00..- [09:00-open/0] {UNSCHEDULED_WORK:warning}"},
      {"21:00",
       "incomplete w=0/0 b=0 late=0 early=0 09:00..- [09:00-open/0] {MISSED_OUT:critical,UNSCHEDULED_WORK:warning}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(Compute(Input({{"09:00", "in"}}, std::nullopt, c.now)), c.want);
  }
}

TEST(RebuildEmployeeDay, OpenScheduledDayStaysInProgressUntilTheLateOutAllowance) {
  // Shift end 16:00 plus the policy's 240 minutes: in progress until 20:00.
  EXPECT_EQ(Compute(Input({{"08:00", "in"}}, DayShift(), "19:59")),
            "open w=0/0 b=0 late=0 early=0 08:00..- [08:00-open/0] {}");
  // The late-out boundary is inclusive: at exactly 20:00 the day is already incomplete. Absence,
  // by contrast, needs a moment past its cutoff.
  EXPECT_EQ(Compute(Input({{"08:00", "in"}}, DayShift(), "20:00")),
            "incomplete w=0/0 b=0 late=0 early=0 08:00..- [08:00-open/0] {MISSED_OUT:critical}");
}

// Each split shift is 08:00–17:00 with 480 expected minutes and no break; only the segments
// differ. Segment shortfalls within both graces raise nothing. Once they exceed them,
// INCOMPLETE_SPLIT is raised once for the day. A single session spanning both segments also counts
// as incomplete. A split with only one segment raises SPLIT_CONFIGURATION_REQUIRED as well.
TEST(RebuildEmployeeDay, SplitShifts) {
  auto split = [](std::vector<models::ShiftSegment> segs) {
    auto s = DayShift();
    s.ShiftType = "split";
    s.EndTime = "17:00";
    s.ExpectedWorkMins = 480;
    s.UnpaidBreakMins = 0;
    s.Segments = std::move(segs);
    return s;
  };
  const auto two = split({{"08:00", "12:00"}, {"13:00", "17:00"}});
  const auto one = split({{"08:00", "12:00"}});
  RunCases({
      {"both segments covered",
       {{"08:00", "in"}, {"12:00", "out"}, {"13:00", "in"}, {"17:00", "out"}},
       two,
       "+1 00:00",
       "present w=480/480 b=0 late=0 early=0 08:00..17:00 [08:00-12:00/240,13:00-17:00/240] {}"},
      {"second segment short, but within both graces",
       {{"08:00", "in"}, {"12:00", "out"}, {"13:00", "in"}, {"16:45", "out"}},
       two,
       "+1 00:00",
       "present w=465/465 b=0 late=0 early=0 08:00..16:45 [08:00-12:00/240,13:00-16:45/225] {}"},
      {"both segments short: raised once",
       {{"08:20", "in"}, {"11:20", "out"}, {"13:00", "in"}, {"16:00", "out"}},
       two,
       "+1 00:00",
       "late w=360/360 b=0 late=20 early=60 08:20..16:00 [08:20-11:20/180,13:00-16:00/180] "
       "{LATE_IN:warning,EARLY_OUT:warning,SHORT_DAY:warning,INCOMPLETE_SPLIT:warning}"},
      {"worked in one session",
       {{"08:00", "in"}, {"17:00", "out"}},
       two,
       "+1 00:00",
       "present w=540/540 b=0 late=0 early=0 08:00..17:00 [08:00-17:00/540] {INCOMPLETE_SPLIT:warning}"},
      {"one segment and one session",
       {{"08:00", "in"}, {"17:00", "out"}},
       one,
       "+1 00:00",
       "present w=540/540 b=0 late=0 early=0 08:00..17:00 [08:00-17:00/540] "
       "{SPLIT_CONFIGURATION_REQUIRED:warning,INCOMPLETE_SPLIT:warning}"},
  });
}

// Segment times are placed after the 18:00 start, so "23:00"–"02:00" ends on the next day and
// "00:30" begins on the next day.
TEST(RebuildEmployeeDay, SplitSegmentsAfterMidnightBelongToTheNextDay) {
  auto s = DayShift();
  s.ShiftType = "split";
  s.StartTime = "18:00";
  s.EndTime = "02:00";
  s.CrossesMidnight = true;
  s.Segments = {{"18:00", "22:00"}, {"23:00", "02:00"}};
  auto in = Input({{"18:00", "in"}, {"22:00", "out"}, {"23:00", "in"}, {"+1 02:00", "out"}}, s, "+2 00:00");
  EXPECT_EQ(Compute(in),
            "present w=420/420 b=0 late=0 early=0 18:00..+1 02:00 [18:00-22:00/240,23:00-+1 02:00/180] {}");
  s.Segments = {{"18:00", "22:00"}, {"00:30", "02:00"}};
  in.Shift = s;
  // The list is rebuilt as copies of the first entry and exit, retimed to +1 00:30 and +1 01:00.
  // Leaving at 01:00 against the segment end of 02:00 gives early = 60.
  in.Punches.erase(in.Punches.begin() + 2, in.Punches.end());
  in.Punches.push_back(in.Punches[0]);
  in.Punches.back().PunchTime = T("+1 00:30");
  in.Punches.push_back(in.Punches[1]);
  in.Punches.back().PunchTime = T("+1 01:00");
  EXPECT_EQ(Compute(in),
            "present w=270/270 b=0 late=0 early=60 18:00..+1 01:00 [18:00-22:00/240,+1 00:30-+1 01:00/30] "
            "{EARLY_OUT:warning,INCOMPLETE_SPLIT:warning}");
}

// CLOCK_GAP is raised only when an outage overlaps the widened window. Touching it at either end,
// as 05:00–07:00 or 17:00–18:00 do, is not enough. An outage with no end counts, and the gap is
// raised even with no punches or only an exit.
TEST(RebuildEmployeeDay, ClockOutages) {
  // Window widened by the shift's own allowances: 07:00 to 17:00.
  auto shift = DayShift();
  shift.EarlyInAllowanceMins = 60;
  shift.LateOutAllowanceMins = 60;
  const struct {
    const char* name;
    const char* start;
    const char* end;  // nullptr: still going on
    std::vector<P> punches;
    bool gap;
  } cases[] = {
      {"inside the shift", "10:00", "10:30", {{"08:00", "in"}, {"16:00", "out"}}, true},
      {"ends exactly at the widened start", "05:00", "07:00", {{"08:00", "in"}, {"16:00", "out"}}, false},
      {"ends just after the widened start", "05:00", "07:00:01", {{"08:00", "in"}, {"16:00", "out"}}, true},
      {"starts exactly at the widened end", "17:00", "18:00", {{"08:00", "in"}, {"16:00", "out"}}, false},
      {"still going on", "16:30", nullptr, {{"08:00", "in"}, {"16:00", "out"}}, true},
      {"no punches", "09:00", "09:05", {}, true},
      {"only exits", "09:00", "09:05", {{"16:00", "out"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Input(c.punches, shift, "+1 00:00");
    // A null end in the table becomes an outage with no end time.
    in.ClockOutages.push_back({T(c.start), c.end ? std::optional(T(c.end)) : std::nullopt});
    const auto out = Engine().RebuildEmployeeDay(in);
    const bool raised = std::any_of(out.Exceptions.begin(), out.Exceptions.end(), [](const auto& e) {
      return e.ExceptionCode == "CLOCK_GAP" && e.Severity == "warning";
    });
    EXPECT_EQ(raised, c.gap);
  }
  // An outage on a day that is not scheduled raises nothing.
  auto in = Input({{"08:00", "in"}, {"16:00", "out"}}, std::nullopt, "+1 00:00");
  in.ClockOutages.push_back({T("10:00"), T("11:00")});
  EXPECT_EQ(Compute(in),
            "unscheduled w=480/480 b=0 late=0 early=0 08:00..16:00 [08:00-16:00/480] {UNSCHEDULED_WORK:warning}");
}

// A single session of 22:05 to +1 06:00 is 475 minutes with no gap, so the whole 30-minute break
// is deducted (w = 445) and MISSED_BREAK is raised. The 5-minute late arrival is within grace.
// Absence is judged against the 06:00 end plus 4 hours: open at +1 10:00, absent one second later.
TEST(RebuildEmployeeDay, NightShiftAcrossMidnight) {
  auto night = DayShift();
  night.StartTime = "22:00";
  night.EndTime = "06:00";
  night.CrossesMidnight = true;
  night.UnpaidBreakMins = 30;
  EXPECT_EQ(Compute(Input({{"22:05", "in"}, {"+1 06:00", "out"}}, night, "+1 12:00")),
            "present w=445/445 b=30 late=0 early=0 22:05..+1 06:00 [22:05-+1 06:00/475] {MISSED_BREAK:warning}");
  EXPECT_EQ(Compute(Input({}, night, "+1 10:00")), "open w=0/0 b=0 late=0 early=0 -..- [] {}");
  EXPECT_EQ(Compute(Input({}, night, "+1 10:00:01")), "absent ABS w=0/0 b=0 late=0 early=0 -..- [] {ABSENT:critical}");
}

// 08:00–14:55 is 415 minutes, which nearest_10 rounds to 420.
TEST(RebuildEmployeeDay, RoundingRuleAndDefaultDuplicateWindow) {
  auto in = Input({{"08:00", "in"}, {"14:55", "out"}}, DayShift(), "+1 00:00");
  in.Policy.RoundingRule = "nearest_10";
  // A window of 0 falls back to a default that still treats a punch 59 seconds later as a
  // duplicate, so only the open session remains. At 60 seconds both punches are kept.
  in.Policy.DuplicateWindowSeconds = 0;
  EXPECT_EQ(Engine().RebuildEmployeeDay(in).RoundedWorkedMinutes, 420);
  in.Punches[1].PunchTime = T("08:00:59");
  EXPECT_EQ(Engine().RebuildEmployeeDay(in).Sessions.size(), 1u);
  in.Punches[1].PunchTime = T("08:01:00");
  // One worked minute rounds to 0 under nearest_10. The exit at 08:01 is 479 minutes before 16:00.
  EXPECT_EQ(Compute(in), "present w=1/0 b=0 late=0 early=479 08:00..08:01 [08:00-08:01/1] {EARLY_OUT:warning}");
}

// A fixed seed of 7 makes the 20 shuffles repeatable; each order must give exactly the unshuffled
// description, with the void 18:00 entry ignored.
TEST(RebuildEmployeeDay, DeterministicAndReadsTimeOnlyFromItsInputsOrSource) {
  std::vector<P> punches = {{"07:58:10", "in"},  {"07:58:40", "in"}, {"12:00", "out"},
                            {"12:00:30", "out"}, {"12:31", "auto"},  {"16:02", "out"},
                            {"16:04", "out"},    {"16:04:10", "in"}, {"18:00", "in", true}};
  auto in = Input(punches, WithBreak(30, 450), "+1 00:00");
  const std::string want = Compute(in);
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::shuffle(in.Punches.begin(), in.Punches.end(), rng);
    ASSERT_EQ(Compute(in), want);
  }
  // Without a time on the input, the engine's source decides.
  in.Now = std::nullopt;
  EXPECT_EQ(Describe(Engine(nullptr, [] { return T("+1 00:00"); }).RebuildEmployeeDay(in)), want);
  in.Now = ZeroInstant();
  EXPECT_EQ(Describe(Engine(nullptr, [] { return T("+1 00:00"); }).RebuildEmployeeDay(in)), want);
}

// The rows show how parseClock reads its text. It takes leading digits as the hour and, after a
// colon, leading digits as the minute, ignoring seconds and any trailing text. Anything that is
// not a colon ends the read, so "12.30" gives 12:00 and "8:x" gives 8:00. A non-digit first
// character, empty text or an hour too large to hold all give 0:00.
TEST(ParseClock, ReadsHoursAndMinutes) {
  const struct {
    const char* text;
    int h, m;
  } cases[] = {
      {"08:00", 8, 0},     {"08:00:00", 8, 0}, {"8:5", 8, 5},    {"23:59:59", 23, 59},
      {"07:30 am", 7, 30}, {"8", 8, 0},        {"8:", 8, 0},     {"8:x", 8, 0},
      {"x8:00", 0, 0},     {"", 0, 0},         {"12.30", 12, 0}, {"99999999999:10", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parseClock(c.text);
    EXPECT_EQ(t.Hour, c.h);
    EXPECT_EQ(t.Minute, c.m);
  }
}

// nearest_N rounds halves up: 15 becomes 20 under nearest_10, and 22.5 is the midpoint that splits
// 22→15 from 23→30 under nearest_15. up_15 leaves 0 and exact multiples as they are. Rule names
// must match exactly, so "NEAREST_5" and "" leave the minutes unchanged.
TEST(ApplyRounding, Table) {
  const struct {
    int m;
    const char* rule;
    int want;
  } cases[] = {
      {415, "nearest_10", 420}, {15, "nearest_10", 20}, {14, "nearest_10", 10},
      {44, "down_15", 30},      {45, "down_15", 45},    {1, "up_15", 15},
      {15, "up_15", 15},        {0, "up_15", 0},        {7, "none", 7},
      {7, "nearest_5", 5},      {8, "nearest_5", 10},   {22, "nearest_15", 15},
      {23, "nearest_15", 30},   {7, "NEAREST_5", 7},    {7, "", 7},
      {467, "nearest_15", 465},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(c.m));
    EXPECT_EQ(applyRounding(c.m, c.rule), c.want);
  }
}

// "open" and "incomplete" are never overridden; any other first status is replaced by the second.
TEST(StatusUnless, KeepsOpenAndIncomplete) {
  EXPECT_EQ(statusUnless("open", "late"), "open");
  EXPECT_EQ(statusUnless("incomplete", "unscheduled"), "incomplete");
  EXPECT_EQ(statusUnless("present", "late"), "late");
}

TEST(SessionGapMinutes, CountsOnlyPositiveGapsAfterClosedSessions) {
  auto session = [](const char* in, const char* out) {
    models::AttendanceSession s;
    s.InTime = T(in);
    if (out) s.OutTime = T(out);
    return s;
  };
  // 12:00 to 12:30:59 counts 30 whole minutes, and 14:00 to the open 14:10 session counts 10.
  // Nothing is counted after the open session, and 16:00 to 15:30 is negative, so it is skipped:
  // 30 + 10 = 40.
  EXPECT_EQ(sessionGapMinutes({session("08:00", "12:00"), session("12:30:59", "14:00"), session("14:10", nullptr),
                               session("15:00", "16:00"), session("15:30", "17:00")}),
            40);
  EXPECT_EQ(sessionGapMinutes({}), 0);
}

// A missing zone fails the expectation, but UTC is returned so the remaining cases still run.
Zone Load(std::string_view name) {
  auto z = Zone::Load(name);
  EXPECT_TRUE(z.has_value());
  return z ? *z : Zone::UTC();
}

// Jamaica stays at UTC−5, so 08:00 is 13:00Z. An end at or before the start moves to the next day
// even without the flag, and equal times give 24 hours. New York's changes give 7 and 9 hour
// nights. A wall time inside the skipped hour is read at −4: 02:30 gives 06:30Z, and 02:15 would
// give 06:15Z, before the 06:45Z start, so the end is held at the start. In the repeated hour,
// 01:30 is read at −4 and 02:30 at −5.
TEST(ShiftWindow, PlacesShiftsOnTheZoneCalendar) {
  const Zone ny = Load("America/New_York");
  const Zone jm = Load("America/Jamaica");
  auto shift = [](const char* s, const char* e, bool crosses) {
    models::ShiftTemplate t;
    t.StartTime = s;
    t.EndTime = e;
    t.CrossesMidnight = crosses;
    return t;
  };
  const Date springForward = sys_days(year{2024} / March / 10);
  const Date fallBack = sys_days(year{2024} / November / 3);
  const struct {
    const char* name;
    Date date;
    models::ShiftTemplate shift;
    const Zone* zone;
    const char* start;
    const char* end;
  } cases[] = {
      {"day shift in Jamaica", kDay, shift("08:00", "16:00", false), &jm, "2024-03-05T13:00:00Z",
       "2024-03-05T21:00:00Z"},
      {"night shift", kDay, shift("22:00", "06:00", true), &jm, "2024-03-06T03:00:00Z", "2024-03-06T11:00:00Z"},
      {"end before start without the flag", kDay, shift("22:00", "06:00", false), &jm, "2024-03-06T03:00:00Z",
       "2024-03-06T11:00:00Z"},
      {"equal start and end lasts a day", kDay, shift("08:00", "08:00", false), &jm, "2024-03-05T13:00:00Z",
       "2024-03-06T13:00:00Z"},
      {"crossing flag on a same-day shift adds a day", kDay, shift("08:00", "16:00", true), &jm, "2024-03-05T13:00:00Z",
       "2024-03-06T21:00:00Z"},
      {"night shift over the spring change is seven hours", springForward - days(1), shift("22:00", "06:00", true), &ny,
       "2024-03-10T03:00:00Z", "2024-03-10T10:00:00Z"},
      {"night shift over the autumn change is nine hours", fallBack - days(1), shift("22:00", "06:00", true), &ny,
       "2024-11-03T02:00:00Z", "2024-11-03T11:00:00Z"},
      {"a shift over the skipped hour", springForward, shift("01:30", "03:00", false), &ny, "2024-03-10T06:30:00Z",
       "2024-03-10T07:00:00Z"},
      {"a start inside the skipped hour", springForward, shift("02:30", "03:00", false), &ny, "2024-03-10T06:30:00Z",
       "2024-03-10T07:00:00Z"},
      {"an end inside the skipped hour never gives a negative span", springForward, shift("01:45", "02:15", false), &ny,
       "2024-03-10T06:45:00Z", "2024-03-10T06:45:00Z"},
      {"a wall time in the repeated hour takes the earlier offset", fallBack, shift("01:30", "02:30", false), &ny,
       "2024-11-03T05:30:00Z", "2024-11-03T07:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = ShiftWindow(c.date, c.shift, *c.zone);
    EXPECT_EQ(FormatRFC3339(w.Start), c.start);
    EXPECT_EQ(FormatRFC3339(w.End), c.end);
    // Every window must be non-negative, including the collapsed one.
    EXPECT_GE(w.End, w.Start);
  }
}

// The collapsed window starts and ends at 06:45Z. An entry at 07:45Z is 60 minutes late, and the
// exit falls after the window's end, so early = 0. 15 worked minutes less a 60-minute break are
// held at 0, not −45. Clock prints "+5" because March 10 is five days after kDay.
TEST(RebuildEmployeeDay, DaylightSavingDaysStayWholeAndNonNegative) {
  const Zone ny = Load("America/New_York");
  const Date springForward = sys_days(year{2024} / March / 10);
  // 01:45 EST to 02:15 (skipped): the window collapses to its start.
  auto gapShift = DayShift();
  gapShift.StartTime = "01:45";
  gapShift.EndTime = "02:15";
  gapShift.ExpectedWorkMins = 30;
  gapShift.UnpaidBreakMins = 60;
  RebuildInput in;
  in.WorkDate = springForward;
  in.Loc = ny;
  in.Shift = gapShift;
  in.Policy = DefaultPolicy();
  in.Now = Instant(sys_days(year{2024} / March / 11));
  models::PunchEvent a, b;
  a.Direction = "in";
  a.PunchTime = Instant(sys_days(springForward)) + hours(7) + minutes(45);  // 03:45 EDT
  b.Direction = "out";
  b.PunchTime = a.PunchTime + minutes(15);
  in.Punches = {a, b};
  const auto out = Engine().RebuildEmployeeDay(in);
  EXPECT_EQ(Describe(out),
            "late w=0/0 b=60 late=60 early=0 +5 07:45..+5 08:00 [+5 07:45-+5 08:00/15] {LATE_IN:warning}");

  // A night shift over the spring change: 22:00 EST to 06:00 EDT is 7 hours.
  auto night = DayShift();
  night.StartTime = "22:00";
  night.EndTime = "06:00";
  night.CrossesMidnight = true;
  in.WorkDate = springForward - days(1);
  in.Shift = night;
  a.PunchTime = Instant(sys_days(springForward)) + hours(3);   // 22:00 EST
  b.PunchTime = Instant(sys_days(springForward)) + hours(10);  // 06:00 EDT
  in.Punches = {a, b};
  // The night runs 03:00Z to 10:00Z, so a full shift is 420 minutes rather than 480, and leaving
  // at 10:00Z is not early.
  const auto n = Engine().RebuildEmployeeDay(in);
  EXPECT_EQ(n.DayStatus, "present");
  EXPECT_EQ(n.WorkedMinutes, 420);
  EXPECT_EQ(n.EarlyOutMinutes, 0);
}

}  // namespace
}  // namespace kestrelon::attendance
