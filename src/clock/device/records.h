// The answers of the device administration: probe and time synchronisation
// results, and the items of a device's outage, enrolled-user and punch lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace kestrelon::clock {

// What a probe read from the clock; "success" false with the message when the
// clock failed (the clock time then stays the zero time).
struct ProbeResult {
  bool Success = false;
  std::string SerialNumber;
  std::string FirmwareVersion;  // no operation of the system fills it
  int64_t UserCount = 0;
  int64_t RecordCount = 0;
  Instant ClockTime = ZeroInstant();
  int64_t TimeDriftSeconds = 0;
  std::string ErrorMessage;
};

struct SyncTimeResult {
  bool Success = false;
  Instant ClockTime = ZeroInstant();
  int64_t TimeDriftSeconds = 0;
  std::string ErrorMessage;
};

struct DeviceOutageItem {
  std::string ID;
  std::string DeviceID;
  Instant StartedAt = ZeroInstant();
  std::optional<Instant> EndedAt;  // none while open
  int64_t DurationMinutes = 0;
  bool IsOpen = false;
  std::string LastError;
  int64_t ClockGapExceptions = 0;
};

struct DeviceUserItem {
  std::string ID;
  std::string DeviceID;
  std::string ClockUserCode;
  std::string NameOnClock;
  std::string CardNo;
  int Privilege = 0;
  Instant LastSeenAt = ZeroInstant();
  bool IsMapped = false;
  std::string EmployeeID;    // empty when unmapped
  std::string EmployeeName;  // first name, a blank, last name
  std::string EmployeeCode;
};

struct DevicePunchItem {
  int64_t ID = 0;
  std::string DeviceID;
  std::string ClockUserCode;
  Instant RecordTime = ZeroInstant();
  int PunchType = 0;
  int PunchState = 0;
  std::string CompilationStatus;
  std::string ErrorReason;
  std::string EmployeeName;  // when compiled
  Instant CollectedAt = ZeroInstant();
};

Json ToJson(const ProbeResult& r);
Json ToJson(const SyncTimeResult& r);
Json ToJson(const DeviceOutageItem& o);
Json ToJson(const DeviceUserItem& u);
Json ToJson(const DevicePunchItem& p);

}  // namespace kestrelon::clock
