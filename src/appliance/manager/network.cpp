/*
 * Turns a network change request into the exact argument list for the appliance CLI, or into a 400
 * or 409 problem. The request is normalized in place first. A non-empty mode selects an address
 * change (DHCP, or a static IPv4 address with gateway and DNS), and an empty mode selects a
 * hostname and domain change. The pending callback is consulted only for a names change.
 * ConfirmArgs derives an optional address from the Host header, and ParseIPv4 and FormatIPv4
 * round-trip dotted quads.
 */
#include "appliance/manager/network.h"

#include <algorithm>

#include "common/text.h"

namespace kestrelon::appliance::manager {

namespace {

// Bounds of the confirmation window in seconds; the refusal text quotes the same 30 and 600.
constexpr int64_t kMinConfirmSeconds = 30;
constexpr int64_t kMaxConfirmSeconds = 600;
// Prefix bounds; capping at 30 also keeps the mask shift below 32 in ValidateNetworkChange.
constexpr int kMinPrefix = 8;
constexpr int kMaxPrefix = 30;

// Unicode white space (the separators a DNS list may use besides commas).
bool IsSpaceRune(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Splits at commas and white space, dropping empty fields.
std::vector<std::string> DNSFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The sequence length is read from the UTF-8 lead byte; a sequence cut off by the end of the
    // string is taken one byte at a time.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    char32_t cp = c;
    if (n > 1) {
      cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (c == ',' || IsSpaceRune(cp)) {
      flush();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  flush();
  return out;
}

// Decimal digits without a sign or leading zeros.
std::optional<int> SmallNumber(std::string_view s, int max) {
  // At most three digits with no leading zero: "0" and "255" are accepted, "01" and "1000" are
  // not. The length cap keeps v from overflowing before the max check.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

uint32_t ToU32(const std::array<uint8_t, 4>& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

// Lowercase letters, digits and inner dashes only, 1 to 63 characters. Inputs are lowercased
// before they reach this check.
bool Label(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool ValidHostname(std::string_view h) { return Label(h); }

// ^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$
bool ValidDomain(std::string_view d) {
  // "site.example" splits into two parts. A trailing dot leaves an empty last part, which fails
  // the letters-only TLD check.
  const auto parts = Split(d, '.');
  if (parts.size() < 2) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!Label(parts[i])) return false;
  }
  const std::string& tld = parts.back();
  if (tld.size() < 2 || tld.size() > 63) return false;
  for (char c : tld) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

std::unexpected<Problem> Bad(std::string message) { return Refuse(400, std::move(message)); }

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  const auto parts = Split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    auto v = SmallNumber(parts[i], 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<uint8_t>(*v);
  }
  return out;
}

std::string FormatIPv4(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Trimming and lowercasing write back into req, so the caller sees the normalized values. Checks
// run in a fixed order and the first failure is returned.
Answer<std::vector<std::string>> ValidateNetworkChange(NetworkChange& req, const std::function<bool()>& pending) {
  req.hostname = ToLower(TrimSpace(req.hostname));
  req.domain = ToLower(TrimSpace(req.domain));
  req.mode = ToLower(TrimSpace(req.mode));
  req.address = std::string(TrimSpace(req.address));
  req.gateway = std::string(TrimSpace(req.gateway));
  req.dns = std::string(TrimSpace(req.dns));

  if (!req.mode.empty()) {
    if (req.mode != "dhcp" && req.mode != "static") return Bad("network mode must be dhcp or static");
    // An address change and a names change are never combined in one request.
    if (!req.hostname.empty() || !req.domain.empty()) {
      return Bad("save hostname and DNS name separately before changing the address");
    }
    // An omitted or zero window becomes 120 seconds before the range check.
    if (req.confirmSeconds == 0) req.confirmSeconds = kDefaultConfirmSeconds;
    if (req.confirmSeconds < kMinConfirmSeconds || req.confirmSeconds > kMaxConfirmSeconds) {
      return Bad("confirmation window must be between 30 and 600 seconds");
    }
    const std::string seconds = std::to_string(req.confirmSeconds);
    if (req.mode == "dhcp") {
      if (!req.address.empty() || !req.gateway.empty() || !req.dns.empty()) {
        return Bad("DHCP obtains its address, gateway and DNS automatically; clear static settings");
      }
      return std::vector<std::string>{"network", "apply", "--dhcp", "--confirm-seconds", seconds};
    }
    const size_t slash = req.address.find('/');
    std::optional<std::array<uint8_t, 4>> addr;
    std::optional<int> prefix;
    if (slash != std::string::npos) {
      addr = ParseIPv4(std::string_view(req.address).substr(0, slash));
      prefix = SmallNumber(std::string_view(req.address).substr(slash + 1), 32);
    }
    if (!addr || !prefix) return Bad("static IP must be an IPv4 address with a prefix, for example 192.168.60.50/24");
    if (*prefix < kMinPrefix || *prefix > kMaxPrefix) return Bad("the prefix must be between /8 and /30");
    const uint32_t mask = ~uint32_t{0} << (32 - *prefix);
    auto gw = ParseIPv4(req.gateway);
    if (!gw || (ToU32(*gw) & mask) != (ToU32(*addr) & mask) || *gw == *addr) {
      return Bad("gateway must be a different IPv4 address in the same subnet");
    }
    std::vector<std::string> servers;
    for (const auto& f : DNSFields(req.dns)) {
      auto ip = ParseIPv4(f);
      if (!ip) return Bad("DNS servers must be IPv4 addresses");
      servers.push_back(FormatIPv4(*ip));
    }
    std::vector<std::string> args = {"network", "apply", "--static", FormatIPv4(*addr) + "/" + std::to_string(*prefix),
                                     "--gateway", FormatIPv4(*gw)};
    if (!servers.empty()) {
      std::string joined;
      for (const auto& s : servers) joined += (joined.empty() ? "" : " ") + s;
      args.insert(args.end(), {"--dns", joined});
    }
    args.insert(args.end(), {"--confirm-seconds", seconds});
    return args;
  }

  // A pending address change blocks a names change with 409 before any field is checked.
  if (pending()) return Refuse(409, "confirm or restore the pending address change before saving names");
  if (!req.address.empty() || !req.gateway.empty() || !req.dns.empty()) return Bad("choose DHCP or a static address");
  // An empty hostname fails here; an empty domain is allowed and passed through as an empty
  // --domain value.
  if (!ValidHostname(req.hostname)) return Bad("hostname must be letters, digits and dashes (e.g. brindlemar)");
  if (!req.domain.empty() && !ValidDomain(req.domain)) return Bad("domain must be a DNS name (e.g. site.example)");
  return std::vector<std::string>{"network", "names", "--hostname", req.hostname, "--domain", req.domain};
}

std::vector<std::string> ConfirmArgs(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') h = h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  if (auto ip = ParseIPv4(h)) return {"network", "confirm", "--address", FormatIPv4(*ip)};
  return {"network", "confirm"};
}

}  // namespace kestrelon::appliance::manager
