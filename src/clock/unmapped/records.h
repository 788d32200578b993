// The records of the unmapped punch queue: groups of punches by clock user
// code and device, the queue's figures, one group's punches and the items of
// a bulk mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "models/codec.h"

namespace kestrelon::clock {

// Which punches a queue view shows: waiting ones or those set aside.
enum class QueueStatus { kUnmapped, kIgnored };

// "ignored" in any letter case, with blanks around it, selects ignored
// punches; anything else unmapped ones (the unpaged group and punch lists).
QueueStatus LenientQueueStatus(std::string_view selector);
// Only the exact lower-case "ignored" selects ignored punches (the paged
// lists and the statistics).
QueueStatus StrictQueueStatus(std::string_view selector);
// The compilation status of the punches a view shows.
std::string_view StatusText(QueueStatus s);

// One group: one clock user code on one device.
struct UnmappedPunchItem {
  std::string ClockUserCode;
  std::string NameOnClock;
  std::string DeviceName;
  std::string DeviceID;
  int64_t PunchCount = 0;
  Instant FirstSeen = ZeroInstant();
  Instant LastSeen = ZeroInstant();
};

struct UnmappedQueueResponse {
  std::vector<UnmappedPunchItem> Groups;
  int64_t UnmappedUsers = 0;
  int64_t UnmappedPunches = 0;
  int64_t OldestAgeHours = 0;
  int64_t BlockedPeriods = 0;
};

// The headline figures alone.
struct UnmappedStats {
  int64_t UnmappedUsers = 0;
  int64_t UnmappedPunches = 0;
  int64_t OldestAgeHours = 0;
  int64_t BlockedPeriods = 0;
};

struct RawPunchDetail {
  int64_t ID = 0;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClockUserCode;
  Instant RecordTime = ZeroInstant();
  int PunchType = 0;
  int PunchState = 0;
  std::string CompilationStatus;
  std::string ErrorReason;
  Instant CollectedAt = ZeroInstant();
};

// One code (on one device, or on every device) to map, with its dates.
struct UnmappedMappingTarget {
  std::optional<std::string> DeviceID;  // canonical UUID; none: every device
  std::string ClockUserCode;
  std::optional<Instant> ValidFrom;  // none: from the code's first punch
  std::optional<Instant> ValidTo;    // none or the zero time: open-ended
};

Json ToJson(const UnmappedPunchItem& g);
Json ToJson(const UnmappedQueueResponse& q);
Json ToJson(const UnmappedStats& s);
Json ToJson(const RawPunchDetail& p);

}  // namespace kestrelon::clock

namespace kestrelon::models {
template <>
Result<clock::UnmappedMappingTarget> FromJson<clock::UnmappedMappingTarget>(const Json& j);
}  // namespace kestrelon::models
