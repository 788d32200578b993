// The shift template rules, case by case: required texts, creation defaults,
// and the validation order with each of its messages.
#include "shift/validate.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrelon::shift {
namespace {

// Baseline template that passes every rule, which each case then edits. Its window is 08:00 to
// 16:00 and its expected work is 8 h × 60 = 480 minutes.
models::ShiftTemplate Day() {
  models::ShiftTemplate t;
  t.Code = "DAY";
  t.Name = "Day";
  t.ShiftType = "day";
  t.StartTime = "08:00";
  t.EndTime = "16:00";
  t.ExpectedWorkMins = 480;
  return t;
}

// A split-type copy of Day with the given segments. The window defaults to Day's 08:00–16:00, and
// the overnight cases pass 22:00/06:00 so that segments after midnight are checked against a
// window that wraps.
models::ShiftTemplate Split(std::vector<models::ShiftSegment> segs, std::string start = "08:00",
                            std::string end = "16:00") {
  models::ShiftTemplate t = Day();
  t.ShiftType = "split";
  t.StartTime = std::move(start);
  t.EndTime = std::move(end);
  t.Segments = std::move(segs);
  return t;
}

// The message of the first failing rule, or "" when the template passes.
std::string Check(const models::ShiftTemplate& t) {
  auto ok = ValidateTemplate(t);
  // Only the first failing rule's message comes back, so cases that break two rules at once pin
  // down the order in which the rules run.
  return ok ? "" : ok.error().text();
}

// Shared by every minute field: expected work, unpaid break, both graces, and the early-in and
// late-out allowances. The bounds are inclusive: 0 and 1440 pass, while -1 and 1441 fail.
constexpr char kMinutes[] = "shift minutes must be between 0 and 1440";
// One message covers overlap, wrong order and leaving the window, so the SplitSegments cases can
// tell these apart only by their inputs.
constexpr char kOrder[] = "split segments must be ordered, non-overlapping and within the shift window";

TEST(ShiftRules, HourMinuteSyntax) {
  // ParseHourMinute answers minutes since midnight, e.g. "23:59" → 23×60+59 = 1439. The hour takes
  // one or two digits and the minutes exactly two. A sign, spaces, seconds, a three-digit hour or
  // hour 24 all give nullopt.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"08:00", 480}, {"8:00", 480},          {"0:00", 0},            {"23:59", 1439},        {"24:00", std::nullopt},
      {"08:60", std::nullopt}, {"08:0", std::nullopt}, {"0800", std::nullopt}, {"08:00:00", std::nullopt},
      {"", std::nullopt},      {"123:00", std::nullopt}, {"+8:00", std::nullopt}, {" 8:00", std::nullopt},
      {"08-00", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseHourMinute(text), want) << text;
}

// Whitespace-only text counts as missing. When several fields are missing, the first in the order
// code, name, times is reported, and every one of these failures is ErrorKind::kPlain.
TEST(ShiftRules, NormaliseRequiresCodeNameAndTimes) {
  struct Case {
    std::function<void(models::ShiftTemplate&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& t) { t.Code = " \t"; }, "shift code is required"},
      {[](auto& t) { t.Name = "  "; }, "shift name is required"},
      {[](auto& t) { t.StartTime = ""; }, "start time and end time are required"},
      {[](auto& t) { t.EndTime = ""; }, "start time and end time are required"},
      // Code is checked before name, name before the times.
      {[](auto& t) { t.Code = ""; t.Name = ""; t.StartTime = ""; }, "shift code is required"},
      {[](auto& t) { t.Name = ""; t.StartTime = ""; }, "shift name is required"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh Day per case, so one case's edit never leaks into the next.
    models::ShiftTemplate t = Day();
    cases[i].edit(t);
    auto ok = NormaliseTemplate(t);
    ASSERT_FALSE(ok) << "case " << i;
    EXPECT_EQ(ok.error().text(), cases[i].want) << "case " << i;
    EXPECT_EQ(ok.error().kind(), ErrorKind::kPlain);
  }

  // The success path edits in place: both texts are trimmed, the code is upper-cased including the
  // non-ASCII é, and the name keeps its case.
  models::ShiftTemplate t = Day();
  t.Code = "  éarly ";
  t.Name = "  Early shift ";
  ASSERT_TRUE(NormaliseTemplate(t));
  EXPECT_EQ(t.Code, "ÉARLY");
  EXPECT_EQ(t.Name, "Early shift");
}

// An empty type and colour are filled in, and an expected work of -5 becomes 480. The second half
// shows that values already set, even an expected work of 1, are kept.
TEST(ShiftRules, CreationDefaults) {
  models::ShiftTemplate t;
  t.ExpectedWorkMins = -5;
  ApplyCreationDefaults(t);
  EXPECT_EQ(t.ShiftType, "day");
  EXPECT_EQ(t.Color, "#3B82F6");
  EXPECT_EQ(t.ExpectedWorkMins, 480);

  models::ShiftTemplate kept = Day();
  kept.ShiftType = "night";
  kept.Color = "red";
  kept.ExpectedWorkMins = 1;
  ApplyCreationDefaults(kept);
  EXPECT_EQ(kept.ShiftType, "night");
  EXPECT_EQ(kept.Color, "red");
  EXPECT_EQ(kept.ExpectedWorkMins, 1);
}

// Rules run in this order: type, minute ranges, start time, end time. Types must match exactly in
// lowercase. Template times also accept two-digit-hour seconds such as "08:00:00", which
// ParseHourMinute alone rejects. An end before the start (overnight) and an end equal to the start
// both pass. Segments are read only for split shifts.
TEST(ShiftRules, Validation) {
  struct Case {
    const char* name;
    std::function<void(models::ShiftTemplate&)> edit;
    std::string want;  // "" passes
  };
  using T = models::ShiftTemplate;
  const std::vector<Case> cases = {
      {"plain day shift", [](T&) {}, ""},
      {"each type", [](T& t) { t.ShiftType = "flexible"; }, ""},
      {"empty type (update)", [](T& t) { t.ShiftType = ""; }, "invalid shift type"},
      {"type in capitals", [](T& t) { t.ShiftType = "Day"; }, "invalid shift type"},
      {"unknown type", [](T& t) { t.ShiftType = "graveyard"; }, "invalid shift type"},
      {"type before minutes", [](T& t) { t.ShiftType = "x"; t.GraceInMins = -1; }, "invalid shift type"},
      {"expected 1440", [](T& t) { t.ExpectedWorkMins = 1440; }, ""},
      {"expected 0 (update)", [](T& t) { t.ExpectedWorkMins = 0; }, ""},
      {"expected 1441", [](T& t) { t.ExpectedWorkMins = 1441; }, kMinutes},
      {"expected -1", [](T& t) { t.ExpectedWorkMins = -1; }, kMinutes},
      {"break 1441", [](T& t) { t.UnpaidBreakMins = 1441; }, kMinutes},
      {"grace in -1", [](T& t) { t.GraceInMins = -1; }, kMinutes},
      {"grace out 1441", [](T& t) { t.GraceOutMins = 1441; }, kMinutes},
      {"early in -1", [](T& t) { t.EarlyInAllowanceMins = -1; }, kMinutes},
      {"late out 1441", [](T& t) { t.LateOutAllowanceMins = 1441; }, kMinutes},
      {"minutes before times", [](T& t) { t.GraceOutMins = 2000; t.StartTime = "x"; }, kMinutes},
      {"start with one-digit hour", [](T& t) { t.StartTime = "8:00"; }, ""},
      {"start with seconds", [](T& t) { t.StartTime = "08:00:00"; }, ""},
      {"one-digit hour with seconds", [](T& t) { t.StartTime = "8:00:00"; }, "invalid start time"},
      {"start 24:00", [](T& t) { t.StartTime = "24:00"; }, "invalid start time"},
      {"start 08:60", [](T& t) { t.StartTime = "08:60"; }, "invalid start time"},
      {"start without colon", [](T& t) { t.StartTime = "0800"; }, "invalid start time"},
      {"start with trailing text", [](T& t) { t.StartTime = "08:00xyz"; }, "invalid start time"},
      {"start with bad seconds", [](T& t) { t.StartTime = "08:00:61"; }, "invalid start time"},
      {"start before end checked", [](T& t) { t.StartTime = "x"; t.EndTime = "y"; }, "invalid start time"},
      {"end 25:00", [](T& t) { t.EndTime = "25:00"; }, "invalid end time"},
      {"end 16:5", [](T& t) { t.EndTime = "16:5"; }, "invalid end time"},
      {"overnight without the flag", [](T& t) { t.StartTime = "22:00"; t.EndTime = "06:00"; }, ""},
      {"night of 24 hours", [](T& t) { t.ShiftType = "night"; t.EndTime = "08:00"; }, ""},
      {"segments on a day shift are not read", [](T& t) { t.Segments = {{"x", "y"}}; }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh Day, and the case name labels any mismatch.
    models::ShiftTemplate t = Day();
    c.edit(t);
    EXPECT_EQ(Check(t), c.want) << c.name;
  }
}

// The count (two to four) is checked before any segment text. Next come each segment's start, then
// its end, both in plain hour-minute syntax, so seconds fail here. Last comes ordering. A segment
// time before the shift start is read as the next day: with an 08:00 start, 07:00 lands after the
// 16:00 end and fails. Back-to-back segments pass, while an end of 12:30 against a next start of
// 12:00 overlaps.
TEST(ShiftRules, SplitSegments) {
  struct Case {
    const char* name;
    models::ShiftTemplate t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"back to back", Split({{"08:00", "12:00"}, {"12:00", "16:00"}}), ""},
      {"with a gap", Split({{"08:00", "11:00"}, {"13:00", "16:00"}}), ""},
      {"four segments", Split({{"08:00", "09:00"}, {"10:00", "11:00"}, {"12:00", "13:00"}, {"14:00", "16:00"}}), ""},
      {"none", Split({}), "split shifts require two to four work segments"},
      {"one", Split({{"08:00", "16:00"}}), "split shifts require two to four work segments"},
      {"five",
       Split({{"08:00", "09:00"}, {"09:00", "10:00"}, {"10:00", "11:00"}, {"11:00", "12:00"}, {"12:00", "13:00"}}),
       "split shifts require two to four work segments"},
      {"overlapping", Split({{"08:00", "12:30"}, {"12:00", "16:00"}}), kOrder},
      {"out of order", Split({{"12:00", "16:00"}, {"08:00", "12:00"}}), kOrder},
      {"past the shift end", Split({{"08:00", "12:00"}, {"13:00", "16:30"}}), kOrder},
      {"seconds in a segment start", Split({{"08:00:00", "12:00"}, {"12:00", "16:00"}}), "invalid segment start"},
      {"bad segment end", Split({{"08:00", "12"}, {"12:00", "16:00"}}), "invalid segment end"},
      {"start read before end", Split({{"x", "y"}, {"12:00", "16:00"}}), "invalid segment start"},
      {"overnight", Split({{"22:00", "02:00"}, {"02:30", "06:00"}}, "22:00", "06:00"), ""},
      {"overnight past the end", Split({{"22:00", "02:00"}, {"02:30", "06:30"}}, "22:00", "06:00"), kOrder},
      // 07:00 lies before the 08:00 start, so it is read as the next morning.
      {"before the start", Split({{"07:00", "12:00"}, {"12:00", "16:00"}}), kOrder},
      {"count checked before syntax", Split({{"x", "y"}}), "split shifts require two to four work segments"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.t), c.want) << c.name;
}

}  // namespace
}  // namespace kestrelon::shift
