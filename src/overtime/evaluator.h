// Weekly overtime evaluation: the pure rule logic (Compute and its helpers)
// and EvaluateWeekTx, which turns its findings into overtime flags inside the
// caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "models/models.h"

namespace kestrelon::db {
class Tx;
}

namespace kestrelon::overtime {

// Finding categories (column category_code of overtime_flags).
inline constexpr std::string_view kDaily = "DAILY";
inline constexpr std::string_view kWeekly = "WEEKLY";
inline constexpr std::string_view kPreShift = "PRE_SHIFT";
inline constexpr std::string_view kPostShift = "POST_SHIFT";
inline constexpr std::string_view kDayOff = "DAY_OFF";
inline constexpr std::string_view kHoliday = "HOLIDAY";
// The pre-approval category that covers every category of its date.
inline constexpr std::string_view kAny = "ANY";

// Flag statuses.
inline constexpr std::string_view kFlagged = "flagged";
inline constexpr std::string_view kAutoApproved = "auto_approved";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kRejected = "rejected";

inline constexpr std::string_view kPreApprovedReason = "Pre-approved allowance applied; excess requires review";
inline constexpr std::string_view kWithdrawnReason = "no longer applicable after recalculation";

// The employee as the rules see it.
struct Subject {
  std::string EmployeeCode;
  std::string DepartmentCode;
  std::string EmploymentType;
};

// One attendance day of the evaluated week.
struct DayFacts {
  kestrelon::Date Date{};
  int Worked = 0;    // stored worked minutes (not the rounded figure)
  int Expected = 0;  // expected minutes of the day's shift, 0 without one
  bool DayOff = false;
  bool Holiday = false;
  bool Locked = false;
  std::vector<models::AttendanceSession> Sessions;  // ordered by in time
  std::optional<Instant> ScheduledStart;
  std::optional<Instant> ScheduledEnd;
  std::optional<Instant> FirstIn;
  std::optional<Instant> LastOut;
};

struct Finding {
  kestrelon::Date Date{};
  std::string Category;
  int Minutes = 0;
  models::OvertimeRule Rule;
  bool RequiresApproval = false;
};

// The findings of a week in day order; within a day PRE_SHIFT, POST_SHIFT,
// DAILY, WEEKLY. Pure.
std::vector<Finding> Compute(std::vector<DayFacts> days, const std::vector<models::OvertimeRule>& rules,
                             const Subject& subject);

// Rule families, as tests on a rule type.
bool isThreshold(std::string_view ruleType);  // "daily", "weekly", "both"
bool isPrePost(std::string_view ruleType);    // "pre_post_shift"
bool isPremium(std::string_view ruleType);    // "premium_day"
using Family = bool (*)(std::string_view ruleType);

// 4 employee, 3 employment type, 2 department, 1 global; 0 when the scope
// does not match the subject.
int scopeRank(const models::OvertimeRule& rule, const Subject& subject);

// The active rule of the family in force on the date with the highest scope
// rank, then the latest ValidFrom; of equal ones the first in `rules` wins.
// nullptr when none applies. The result points into `rules`.
const models::OvertimeRule* pickRule(const std::vector<models::OvertimeRule>& rules, const Subject& subject,
                                     kestrelon::Date date, Family family);

struct OutsideMinutes {
  int64_t Before = 0;  // worked before the scheduled start
  int64_t After = 0;   // worked after the scheduled end
};
OutsideMinutes outsideMinutes(const DayFacts& day);

// The first day of the week containing `d`; weeks start on `startDay`
// (0 = Sunday ... 6 = Saturday).
kestrelon::Date WeekStart(kestrelon::Date d, int startDay);

// The week start day from a setting text: a number 0 to 6, or an English
// weekday name in any ASCII letter case; anything else is Monday (1).
int ParseWeekStart(std::string_view text);

// Remaining pre-approved minutes by "YYYY-MM-DD/CATEGORY".
using PreApprovalBudget = std::map<std::string, int, std::less<>>;
std::string budgetKey(kestrelon::Date d, std::string_view category);

// Covers up to `minutes` from the date's own category budget, then from its
// "ANY" budget, spending what it takes; returns the minutes covered.
int consumePreApproval(PreApprovalBudget& budget, std::string_view dateText, std::string_view category, int minutes);

// Re-evaluates the employee's week around workDate and writes its flags in
// the caller's transaction (never commits). The zone defaults to UTC; the
// subject is read from the employee unless the caller has it.
[[nodiscard]] Status EvaluateWeekTx(db::Tx& tx, std::string_view employeeID, kestrelon::Date workDate, int weekStartDay,
                                    std::optional<Zone> zone = std::nullopt, const Subject* subject = nullptr);

}  // namespace kestrelon::overtime
