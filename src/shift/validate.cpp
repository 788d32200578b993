/*
 * Holds the shift-template rules: it normalises the required texts, fills the creation defaults,
 * and checks type, minute fields, times and split segments. Times become minutes after midnight.
 * An end at or before the start, or any end when the template crosses midnight, is moved 1440
 * minutes later so the window runs forward. Split segments are placed on that same running scale
 * before the order and containment checks.
 */
#include "shift/validate.h"

#include <array>

#include "common/text.h"
#include "shift/template_row.h"

namespace kestrelon::shift {

namespace {

constexpr int kDayMinutes = 24 * 60;
constexpr std::array<std::string_view, 5> kShiftTypes = {"day", "night", "evening", "split", "flexible"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A template's start or end time: "H:MM" or "HH:MM" in its first five
// characters. The database casts the whole text, so the rest may only be the
// seconds (":SS"); anything else it would refuse, or keep as a time the
// shift's own rules never read, is refused here with the validation message.
std::optional<int> ParseShiftTime(std::string_view text) {
  // For "08:30:15" the head "08:30" gives 510 minutes and the rest ":15" is accepted; for "8:30"
  // the head is the whole text and the rest is empty.
  const std::string_view head = text.substr(0, 5);
  auto minutes = ParseHourMinute(head);
  if (!minutes) return std::nullopt;
  const std::string_view rest = text.substr(head.size());
  if (rest.empty()) return minutes;
  // rest[1] <= '5' keeps the seconds at 59 or below.
  if (rest.size() == 3 && rest[0] == ':' && IsDigit(rest[1]) && IsDigit(rest[2]) && rest[1] <= '5') return minutes;
  return std::nullopt;
}

bool MinutesInRange(int v) { return v >= 0 && v <= kDayMinutes; }

Status ValidateSegments(const models::ShiftTemplate& t, int start, int end) {
  if (t.Segments.size() < 2 || t.Segments.size() > 4) {
    return PlainError("split shifts require two to four work segments");
  }
  int previousEnd = start;
  for (const auto& seg : t.Segments) {
    auto s = ParseHourMinute(seg.Start);
    if (!s) return PlainError("invalid segment start");
    auto e = ParseHourMinute(seg.End);
    if (!e) return PlainError("invalid segment end");
    // Segment times before the shift start belong to the next day.
    if (*s < start) *s += kDayMinutes;
    if (*e <= *s) *e += kDayMinutes;
    // For a 22:00 to 06:00 window (1320 to 1800), segments 22:00 to 02:00 and 03:00 to 06:00
    // become 1320 to 1560 and 1620 to 1800. They are ordered, apart and inside the window, so they
    // pass.
    if (*s < previousEnd || *e > end || *e <= *s) {
      return PlainError("split segments must be ordered, non-overlapping and within the shift window");
    }
    previousEnd = *e;
  }
  return {};
}

}  // namespace

std::optional<int> ParseHourMinute(std::string_view text) {
  size_t colon = text.find(':');
  // The colon must sit at index 1 or 2 and be followed by exactly two digits, so "7:05" and
  // "07:05" pass but "7:5" and "07:05:00" do not.
  if (colon != 1 && colon != 2) return std::nullopt;
  if (text.size() != colon + 3) return std::nullopt;
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    hour = hour * 10 + (text[i] - '0');
  }
  if (!IsDigit(text[colon + 1]) || !IsDigit(text[colon + 2])) return std::nullopt;
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  // The range is checked after parsing, so "24:00" is refused and a shift ending at midnight is
  // written "00:00".
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

Status NormaliseTemplate(models::ShiftTemplate& t) {
  t.Code = ToUpper(TrimSpace(t.Code));
  if (t.Code.empty()) return PlainError("shift code is required");
  t.Name = std::string(TrimSpace(t.Name));
  if (t.Name.empty()) return PlainError("shift name is required");
  if (t.StartTime.empty() || t.EndTime.empty()) return PlainError("start time and end time are required");
  return {};
}

void ApplyCreationDefaults(models::ShiftTemplate& t) {
  if (t.ShiftType.empty()) t.ShiftType = "day";
  if (t.Color.empty()) t.Color = std::string(kDefaultShiftColor);
  // 480 minutes is an eight-hour day.
  if (t.ExpectedWorkMins <= 0) t.ExpectedWorkMins = 480;
}

Status ValidateTemplate(const models::ShiftTemplate& t) {
  bool knownType = false;
  // The comparison is exact, and NormaliseTemplate does not touch the type, so "Day" is refused.
  for (auto type : kShiftTypes) knownType = knownType || t.ShiftType == type;
  if (!knownType) return PlainError("invalid shift type");

  for (int v : {t.UnpaidBreakMins, t.GraceInMins, t.GraceOutMins, t.EarlyInAllowanceMins, t.LateOutAllowanceMins,
                t.ExpectedWorkMins}) {
    if (!MinutesInRange(v)) return PlainError("shift minutes must be between 0 and 1440");
  }

  auto start = ParseShiftTime(t.StartTime);
  if (!start) return PlainError("invalid start time");
  auto end = ParseShiftTime(t.EndTime);
  if (!end) return PlainError("invalid end time");
  // Start 22:00 (1320) with end 06:00 (360) gives an end of 1800. With CrossesMidnight set, even
  // 08:00 to 10:00 moves its end to 2040.
  if (t.CrossesMidnight || *end <= *start) *end += kDayMinutes;

  if (t.ShiftType != "split") return {};
  return ValidateSegments(t, *start, *end);
}

}  // namespace kestrelon::shift
