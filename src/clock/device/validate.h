// The connection settings of a clock: normalised and checked when a device is
// registered or edited, and checked again before any connection is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "models/devices.h"

namespace kestrelon::clock {

// The members of a device that registration and editing take.
struct DeviceSettings {
  std::string Name;
  std::string IPAddress;
  int TCPPort = 0;
  int DeviceCode = 0;
  std::string LocationLabel;     // free text, stored untrimmed
  std::optional<bool> IsActive;  // absent: inactive on registration, unchanged on edit
};

// A literal IPv4 or IPv6 address (no host names, no zone suffix, no leading
// zeros in IPv4 parts).
bool IsIPAddress(std::string_view text);

// Trims the name and the IP address, then refuses, in this order: an empty
// name ("device name is required"), an address that is not an IP address
// ("invalid IP address"), a port outside 1-65535 ("invalid TCP port") and a
// negative device code ("invalid device code"). The errors are plain.
[[nodiscard]] Status NormaliseDeviceSettings(DeviceSettings& s);

// The same address, port and device code checks on a stored device, made
// before dialling it: rows written outside the API are never dialled by
// host name or on a port that cannot exist.
[[nodiscard]] Status CheckConnectionSettings(const models::Device& d);

}  // namespace kestrelon::clock
