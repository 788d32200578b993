// Network settings: validation of change requests into the CLI's argument
// lists, the confirm arguments from the Host header, and the overview of the
// host's identity, interfaces and certificates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/datadir/datadir.h"
#include "appliance/manager/errors.h"
#include "common/json.h"

namespace kestrelon::appliance::manager {

// The body of POST /appliance/api/network.
struct NetworkChange {
  std::string hostname;
  std::string domain;
  std::string mode;
  std::string address;
  std::string gateway;
  std::string dns;
  int64_t confirmSeconds = 0;
  std::string password;
};

inline constexpr int64_t kDefaultConfirmSeconds = 120;

// Normalises the request and validates it, in order; the CLI arguments of the
// change, or the refusal (400, or 409 while a change is pending). pending is
// asked only for a names change.
Answer<std::vector<std::string>> ValidateNetworkChange(NetworkChange& req, const std::function<bool()>& pending);

// Arguments of the confirm command for a request's Host header: with
// "--address IP" when the host (without a port) is an IPv4 address.
std::vector<std::string> ConfirmArgs(std::string_view hostHeader);

// A dotted-quad IPv4 address: four decimal numbers up to 255 without leading
// zeros.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s);
std::string FormatIPv4(const std::array<uint8_t, 4>& a);

// One IPv4 address of a network interface, "address/prefix".
struct InterfaceAddress {
  std::string interface;
  std::string address;
};
// Every IPv4 address of the interfaces that are not loopback and whose names
// start with neither "docker", "br-" nor "veth", in interface order.
std::vector<InterfaceAddress> ListInterfaceAddresses();

// What the overview shows of a certificate.
struct CertificateInfo {
  std::vector<std::string> names;  // DNS names, then IP addresses
  std::string subjectCN;
  std::string issuerCN;
  std::string notAfter;  // RFC 3339
};
// The first PEM block of the text parsed as an X.509 certificate; nullopt
// when there is no PEM block or it does not parse.
std::optional<CertificateInfo> ParseFirstCertificate(std::string_view pem);

// The overview before the CLI's show output is merged into it.
Json NetworkOverview(const DataDir& dir);

}  // namespace kestrelon::appliance::manager
