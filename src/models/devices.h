// Time clocks and employee punch events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/codec.h"

namespace kestrelon::models {

// The last-poll, last-success and clock times are optional, while CreatedAt and UpdatedAt default
// to the zero instant.
struct Device {
  std::string ID;
  std::string Name;
  std::string IPAddress;
  int TCPPort = 0;
  int DeviceCode = 0;
  std::string SerialNumber;
  std::string LocationLabel;
  bool IsActive = false;
  std::optional<Instant> LastPolledAt;
  std::optional<Instant> LastSuccessfulPollAt;
  std::string LastError;
  std::optional<Instant> ClockTime;
  int TimeDriftSeconds = 0;
  std::string FirmwareVersion;
  int UserCount = 0;
  int RecordCount = 0;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
};

// Has a writer only; no FromJson specialisation is declared for it below.
struct PunchEvent {
  std::string ID;
  // None for a manual punch.
  std::optional<int64_t> RawPunchID;
  std::string EmployeeID;
  Instant PunchTime = ZeroInstant();
  std::string Direction;  // "in", "out" or "auto"
  bool IsVoid = false;
  std::string Source;  // "clock" or "manual"
  Instant CreatedAt = ZeroInstant();
};

Json ToJson(const Device& d);
Json ToJson(const PunchEvent& p);

// Declared so Decoder::List and FromJsonList can read Devices through FromJson.
template <>
Result<Device> FromJson<Device>(const Json& j);

}  // namespace kestrelon::models
