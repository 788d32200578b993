// Scheduling records: shift templates with their segments, holidays, absence
// codes, weekly roster patterns and roster assignments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/codec.h"

namespace kestrelon::models {

// A worked span of a split shift, times of day as "HH:MM".
struct ShiftSegment {
  std::string Start;
  std::string End;
};

// Segments lists the worked spans of a split shift. The minute fields start at 0, ValidFrom at
// kZeroDate and CreatedAt at ZeroInstant(), so a template built in code holds zero values until
// filled.
struct ShiftTemplate {
  std::vector<ShiftSegment> Segments;
  std::string ID;
  std::string Code;
  std::string Name;
  std::string ShiftType;
  int Version = 0;
  std::string StartTime;  // "HH:MM" (or "HH:MM:SS" as stored)
  std::string EndTime;
  bool CrossesMidnight = false;
  int UnpaidBreakMins = 0;
  int GraceInMins = 0;
  int GraceOutMins = 0;
  int EarlyInAllowanceMins = 0;
  int LateOutAllowanceMins = 0;
  int ExpectedWorkMins = 0;
  std::string Color;
  bool IsActive = false;
  Date ValidFrom = kZeroDate;
  Instant CreatedAt = ZeroInstant();
};

// The member named Date needs its type written as kestrelon::Date, because inside the struct the
// bare name Date would refer to the member.
struct Holiday {
  std::string ID;
  kestrelon::Date Date = kZeroDate;
  std::string Name;
  bool IsObserved = false;
  Instant CreatedAt = ZeroInstant();
};

struct AbsenceCode {
  std::string ID;
  std::string Code;
  std::string Name;
  bool ExpectedToAttend = false;
  std::string ExportCode;
  bool IsActive = false;
  Instant CreatedAt = ZeroInstant();
};

// WeekIndex and CycleWeeks place the row within a repeating cycle. Unlike the Date fields
// elsewhere, CycleStart is kept as text.
struct RosterPattern {
  int WeekIndex = 0;
  int CycleWeeks = 0;
  std::string CycleStart;  // "YYYY-MM-DD"
  std::string ID;
  std::string EmployeeID;
  int DayOfWeek = 0;  // 0 = Sunday … 6 = Saturday
  // No id is stored for a row without a template, and ToJson then leaves shift_template_id out.
  std::optional<std::string> ShiftTemplateID;
  bool IsDayOff = false;
  Instant CreatedAt = ZeroInstant();
  // ShiftCode and ShiftName are display fields written only when not empty.
  std::string ShiftCode;
  std::string ShiftName;
};

struct RosterAssignment {
  // The snapshot stored at the last publication, passed through unchanged.
  std::optional<Json> PublishedValues;
  std::string ID;
  std::string EmployeeID;
  Date WorkDate = kZeroDate;
  // Both ids are optional, so an assignment can name a shift, an absence, both or neither.
  std::optional<std::string> ShiftTemplateID;
  bool IsDayOff = false;
  std::optional<std::string> AbsenceCodeID;
  std::string Notes;
  // PublishedAt stays empty until set, and ToJson then omits published_at.
  std::optional<Instant> PublishedAt;
  Instant CreatedAt = ZeroInstant();
  // The five trailing strings are display fields and are written only when not empty.
  std::string EmployeeName;
  std::string EmployeeCode;
  std::string ShiftCode;
  std::string ShiftName;
  std::string AbsenceCode;
};

Json ToJson(const ShiftSegment& s);
Json ToJson(const ShiftTemplate& t);
Json ToJson(const Holiday& h);
Json ToJson(const AbsenceCode& a);
Json ToJson(const RosterPattern& p);
Json ToJson(const RosterAssignment& a);

// FromJson is declared for every record in this header except Holiday.
template <>
Result<ShiftSegment> FromJson<ShiftSegment>(const Json& j);
template <>
Result<ShiftTemplate> FromJson<ShiftTemplate>(const Json& j);
template <>
Result<AbsenceCode> FromJson<AbsenceCode>(const Json& j);
template <>
Result<RosterPattern> FromJson<RosterPattern>(const Json& j);
template <>
Result<RosterAssignment> FromJson<RosterAssignment>(const Json& j);

}  // namespace kestrelon::models
