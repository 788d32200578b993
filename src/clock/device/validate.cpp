/*
 * Checks the settings a clock is reached by. Both public checks end in one shared test of address,
 * port and device code. Registration, editing and dialling therefore refuse the same values with
 * the same messages. Normalisation first trims the text fields and adds the name check.
 */
#include "clock/device/validate.h"

#include <arpa/inet.h>

#include "common/text.h"

namespace kestrelon::clock {

namespace {

// Checks address, then port, then code, and reports only the first failure. Example: port 0 with
// code -1 answers "invalid TCP port".
Status CheckAddressPortCode(std::string_view ip, int port, int code) {
  if (!IsIPAddress(ip)) return PlainError("invalid IP address");
  if (port < 1 || port > 65535) return PlainError("invalid TCP port");
  if (code < 0) return PlainError("invalid device code");
  return {};
}

}  // namespace

// inet_pton returns 1 only for a complete literal address of the given family, so host names fail
// both attempts. The buffer is sized for in6_addr, which is large enough for either family.
bool IsIPAddress(std::string_view text) {
  const std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Status NormaliseDeviceSettings(DeviceSettings& s) {
  s.Name = std::string(TrimSpace(s.Name));
  s.IPAddress = std::string(TrimSpace(s.IPAddress));
  if (s.Name.empty()) return PlainError("device name is required");
  return CheckAddressPortCode(s.IPAddress, s.TCPPort, s.DeviceCode);
}

Status CheckConnectionSettings(const models::Device& d) {
  return CheckAddressPortCode(d.IPAddress, d.TCPPort, d.DeviceCode);
}

}  // namespace kestrelon::clock
