// Attendance records: a day with its sessions, exceptions, punches,
// corrections, overtime flags and history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/codec.h"
#include "models/overtime.h"

namespace kestrelon::models {

struct AttendanceSession {
  std::string ID;
  std::string AttendanceDayID;
  Instant InTime = ZeroInstant();
  // Optional, unlike InTime, which holds the zero instant when unset instead of being absent.
  std::optional<Instant> OutTime;
  int WorkedMinutes = 0;
  int SessionSeq = 0;  // from 1
};

struct AttendanceException {
  std::string ID;
  std::string AttendanceDayID;
  std::string EmployeeID;
  // Defaults to kZeroDate, the year-1 date, not to an absent value.
  Date WorkDate = kZeroDate;
  std::string ExceptionCode;  // "MISSED_OUT", ...
  std::string Severity;       // "info", "warning", "critical"
  std::string Status;         // "open", "resolved", "auto_cleared"
  std::string ResolutionType;
  std::string ResolutionReason;
  // ResolvedBy and ResolvedAt may be absent, while ResolutionType and ResolutionReason are plain
  // texts that stay empty when unset.
  std::optional<std::string> ResolvedBy;
  std::optional<Instant> ResolvedAt;
  Instant CreatedAt = ZeroInstant();
  std::string EmployeeName;
  std::string EmployeeCode;
  std::string DepartmentName;
};

struct DayPunchItem {
  std::string ID;
  Instant PunchTime = ZeroInstant();
  std::string Direction;
  std::string Source;
  bool IsVoid = false;
  // Optional 64-bit number, unlike the text ID of the punch itself.
  std::optional<int64_t> RawPunchID;
  std::string DeviceName;
  std::string ClockUserCode;
};

struct AttendanceAdjustment {
  std::string ID;
  std::string AttendanceDayID;
  std::string EmployeeID;
  Date WorkDate = kZeroDate;
  std::string AdjustmentType;
  std::string AdjustmentPayload;  // the stored JSON as text
  std::string ReasonCode;
  std::string ReasonText;
  std::string Status;  // "applied" or "proposed"
  std::string CreatedBy;
  Instant CreatedAt = ZeroInstant();
  std::string CreatedByUsername;
};

struct DayAuditItem {
  // A 64-bit number, unlike the text IDs of the other records in this header.
  int64_t ID = 0;  // the audit event's id
  std::string ActorUsername;
  std::string Action;
  Instant CreatedAt = ZeroInstant();
  std::string Details;
};

struct AttendanceDay {
  std::string ID;
  std::string EmployeeID;
  Date WorkDate = kZeroDate;
  std::string DayStatus;
  std::optional<std::string> ShiftTemplateID;
  std::optional<std::string> AbsenceCodeID;
  // FirstIn and LastOut may be absent, unlike UpdatedAt, which defaults to the zero instant.
  std::optional<Instant> FirstIn;
  std::optional<Instant> LastOut;
  int WorkedMinutes = 0;
  int RoundedWorkedMinutes = 0;
  int BreakMinutes = 0;
  int LateMinutes = 0;
  int EarlyOutMinutes = 0;
  bool IsAbsent = false;
  bool Locked = false;
  std::optional<std::string> LockedByPeriodID;
  Instant UpdatedAt = ZeroInstant();
  // Joined and attached for display.
  std::string EmployeeCode;
  std::string EmployeeName;
  std::string DepartmentName;
  std::string ShiftCode;
  std::string AbsenceCode;
  std::optional<std::string> ScheduledStartTime;
  std::optional<std::string> ScheduledEndTime;
  // Each attached list starts empty in a newly built day.
  std::vector<AttendanceSession> Sessions;
  std::vector<AttendanceException> Exceptions;
  std::vector<DayPunchItem> Punches;
  std::vector<AttendanceAdjustment> Adjustments;
  std::vector<OvertimeFlag> OvertimeFlags;
  std::vector<DayAuditItem> AuditEvents;
  // Optional texts, absent unless a neighbouring day id is set.
  std::optional<std::string> PrevDayID;
  std::optional<std::string> NextDayID;
};

// Only writers are declared for these records; with no FromJson specialisation beside them,
// Decoder::List and FromJsonList cannot read them.
Json ToJson(const AttendanceSession& s);
Json ToJson(const AttendanceException& e);
Json ToJson(const DayPunchItem& p);
Json ToJson(const AttendanceAdjustment& a);
Json ToJson(const DayAuditItem& a);
Json ToJson(const AttendanceDay& d);

}  // namespace kestrelon::models
