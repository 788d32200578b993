// Validation of network change requests, the confirm arguments, env files and
// request bodies.
#include <gtest/gtest.h>

#include "appliance/datadir/datadir.h"
#include "appliance/manager/body.h"
#include "appliance/manager/network.h"
#include "appliance/manager/ui.h"
#include "common/text.h"

namespace kestrelon::appliance::manager {
namespace {

// Puts "|" only between elements, so an empty last element still shows as a trailing separator:
// {"network","names","--domain",""} becomes "network|names|--domain|". An empty list gives "".
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// The outcome as one text: the argument list joined by "|", or the status
// and the message.
std::string Outcome(NetworkChange req, bool pending = false) {
  // The second argument reports whether an address change is pending. The lambda copies the flag,
  // so each call answers with the value given to Outcome.
  auto r = ValidateNetworkChange(req, [pending] { return pending; });
  if (r) return Joined(*r);
  // A refusal carries an HTTP-style status and a JSON body whose "error" field holds the message.
  // The two are joined as "400 message" so one string comparison checks both.
  return std::to_string(r.error().status) + " " + r.error().body["error"].get<std::string>();
}

// Builds a static request. The dns and seconds defaults leave the server list empty and the window
// at 0. The table shows that a window of 0 is sent as the default of 120 seconds.
NetworkChange Static(std::string address, std::string gateway, std::string dns = "", int64_t seconds = 0) {
  NetworkChange c;
  c.mode = "static";
  c.address = std::move(address);
  c.gateway = std::move(gateway);
  c.dns = std::move(dns);
  c.confirmSeconds = seconds;
  return c;
}

// Only the names are set and mode and address stay empty, so the validator takes the hostname and
// domain path.
NetworkChange Names(std::string host, std::string domain) {
  NetworkChange c;
  c.hostname = std::move(host);
  c.domain = std::move(domain);
  return c;
}

TEST(NetworkValidation, Table) {
  // The shared messages include the status, because Outcome puts it in front of the message text.
  const std::string kStaticMsg = "400 static IP must be an IPv4 address with a prefix, for example 192.168.60.50/24";
  const std::string kPrefixMsg = "400 the prefix must be between /8 and /30";
  const std::string kGatewayMsg = "400 gateway must be a different IPv4 address in the same subnet";
  const std::string kDNSMsg = "400 DNS servers must be IPv4 addresses";
  const std::string kWindowMsg = "400 confirmation window must be between 30 and 600 seconds";
  NetworkChange dhcp;
  // Padding and capitals check that the mode is trimmed and lowered before it is compared. The
  // expected result is "--dhcp".
  dhcp.mode = " DHCP ";
  NetworkChange dhcpWithGateway = dhcp;
  // Any static field sent with DHCP is refused, even when the address itself is valid.
  dhcpWithGateway.gateway = "10.0.0.1";
  NetworkChange badMode;
  badMode.mode = "auto";
  NetworkChange modeAndName = dhcp;
  // A mode and a hostname in the same request are refused, so names and address changes are always
  // saved apart.
  modeAndName.hostname = "box";
  NetworkChange namesWithAddress = Names("box", "");
  // The reverse mix, names with an address, gets a different refusal message.
  namesWithAddress.address = "10.0.0.5/24";

  struct Case {
    std::string name;
    NetworkChange req;
    std::string want;
    // When true, the validator is told a change is pending. Only the 409 case uses this.
    bool pending = false;
  };
  const std::vector<Case> cases = {
      {"dhcp, trimmed and lowered, default window", dhcp, "network|apply|--dhcp|--confirm-seconds|120"},
      {"dhcp with static settings", dhcpWithGateway,
       "400 DHCP obtains its address, gateway and DNS automatically; clear static settings"},
      {"unknown mode", badMode, "400 network mode must be dhcp or static"},
      {"mode with names", modeAndName, "400 save hostname and DNS name separately before changing the address"},
      {"static with two DNS servers", Static(" 192.168.60.50/24 ", "192.168.60.1", "1.1.1.1, 8.8.8.8", 300),
       "network|apply|--static|192.168.60.50/24|--gateway|192.168.60.1|--dns|1.1.1.1 8.8.8.8|--confirm-seconds|300"},
      {"static, DNS separated by white space and commas", Static("10.1.2.3/8", "10.9.9.9", " 9.9.9.9\t,,149.112.112.112 "),
       "network|apply|--static|10.1.2.3/8|--gateway|10.9.9.9|--dns|9.9.9.9 149.112.112.112|--confirm-seconds|120"},
      {"static without DNS", Static("192.168.60.50/30", "192.168.60.49"),
       "network|apply|--static|192.168.60.50/30|--gateway|192.168.60.49|--confirm-seconds|120"},
      {"/31 refused", Static("192.168.60.50/31", "192.168.60.51"), kPrefixMsg},
      {"/7 refused", Static("10.0.0.5/7", "10.0.0.1"), kPrefixMsg},
      {"no prefix", Static("192.168.60.50", "192.168.60.1"), kStaticMsg},
      {"prefix over 32", Static("192.168.60.50/33", "192.168.60.1"), kStaticMsg},
      {"prefix with a leading zero", Static("192.168.60.50/024", "192.168.60.1"), kStaticMsg},
      {"octet with a leading zero", Static("192.168.060.50/24", "192.168.60.1"), kStaticMsg},
      {"IPv6", Static("fd00::5/64", "fd00::1"), kStaticMsg},
      {"gateway equal to the address", Static("192.168.60.50/24", "192.168.60.50"), kGatewayMsg},
      {"gateway outside the subnet", Static("192.168.60.50/24", "192.168.61.1"), kGatewayMsg},
      {"missing gateway", Static("192.168.60.50/24", ""), kGatewayMsg},
      {"DNS not an address", Static("192.168.60.50/24", "192.168.60.1", "1.1.1.1 dns.google"), kDNSMsg},
      {"DNS with a shell metacharacter", Static("192.168.60.50/24", "192.168.60.1", "1.1.1.1;reboot"), kDNSMsg},
      {"window 29", Static("192.168.60.50/24", "192.168.60.1", "", 29), kWindowMsg},
      {"window 601", Static("192.168.60.50/24", "192.168.60.1", "", 601), kWindowMsg},
      {"window 30", Static("192.168.60.50/24", "192.168.60.1", "", 30),
       "network|apply|--static|192.168.60.50/24|--gateway|192.168.60.1|--confirm-seconds|30"},
      {"negative window", Static("192.168.60.50/24", "192.168.60.1", "", -120), kWindowMsg},
      {"names", Names(" Front-Desk ", "Site.Example"), "network|names|--hostname|front-desk|--domain|site.example"},
      {"names without a domain", Names("box1", ""), "network|names|--hostname|box1|--domain|"},
      {"names while a change is pending", Names("box1", ""), "409 confirm or restore the pending address change before saving names",
       true},
      {"names with an address", namesWithAddress, "400 choose DHCP or a static address"},
      {"empty hostname", Names("", ""), "400 hostname must be letters, digits and dashes (e.g. brindlemar)"},
      {"hostname with a dash at the end", Names("box-", ""), "400 hostname must be letters, digits and dashes (e.g. brindlemar)"},
      {"hostname of 64 characters", Names(std::string(64, 'a'), ""),
       "400 hostname must be letters, digits and dashes (e.g. brindlemar)"},
      {"hostname of 63 characters", Names(std::string(63, 'a'), ""),
       "network|names|--hostname|" + std::string(63, 'a') + "|--domain|"},
      {"hostname with a space inside", Names("my box", ""), "400 hostname must be letters, digits and dashes (e.g. brindlemar)"},
      {"hostname trying an option", Names("--help", ""), "400 hostname must be letters, digits and dashes (e.g. brindlemar)"},
      {"domain without a dot", Names("box", "example"), "400 domain must be a DNS name (e.g. site.example)"},
      {"domain with a numeric top level", Names("box", "site.123"), "400 domain must be a DNS name (e.g. site.example)"},
      {"domain with an empty label", Names("box", "site..example"), "400 domain must be a DNS name (e.g. site.example)"},
      {"domain with a shell word", Names("box", "a.example;rm"), "400 domain must be a DNS name (e.g. site.example)"},
  };
  // The case name is printed with a failure, so a wrong row is easy to find.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.req, c.pending), c.want) << c.name;
}

TEST(NetworkValidation, ConfirmAddressFromTheHostHeader) {
  // --address is added only when the Host value is a plain dotted IPv4 address, after any port is
  // removed. Names, IPv6 forms, an empty host, embedded spaces and an octet over 255 all give the
  // bare confirm.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.60.50", "network|confirm|--address|192.168.60.50"},
      {"192.168.60.50:8443", "network|confirm|--address|192.168.60.50"},
      {"appliance.site.example", "network|confirm"},
      {"appliance.site.example:443", "network|confirm"},
      {"[::1]:443", "network|confirm"},
      {"::1", "network|confirm"},
      {"", "network|confirm"},
      {"192.168.60.50 --address 10.0.0.1", "network|confirm"},
      {"300.1.1.1", "network|confirm"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(Joined(ConfirmArgs(host)), want) << host;
}

TEST(EnvFile, Rules) {
  const std::string text =
      "# comment\n"
      "  # indented comment\n"
      "\n"
      "BRINDLEMAR_HOSTNAME=box.site.example\r\n"
      "QUOTED='a b'\n"
      "ONEQUOTE='\n"
      "EMPTY=\n"
      " LEADING=space\n"
      "lower=x\n"
      "A1_B=x=y\n"
      "1BAD=x\n"
      "DUP=first\n"
      "DUP=second";
  // Lines starting with # after spaces are skipped, and a trailing \r is removed. Matching single
  // quotes are stripped, but a lone quote is kept. Only keys of upper-case letters, digits and
  // underscores that don't start with a digit are kept. A space before the key drops the line. The
  // value starts after the first "=", and a later duplicate replaces an earlier one.
  const EnvMap env = ParseEnv(text);
  const EnvMap want = {{"BRINDLEMAR_HOSTNAME", "box.site.example"}, {"QUOTED", "a b"}, {"ONEQUOTE", "'"},
                       {"EMPTY", ""}, {"A1_B", "x=y"}, {"DUP", "second"}};
  EXPECT_EQ(env, want);
  // A file that can't be read gives an empty map, not an error.
  EXPECT_TRUE(ReadEnvFile("/nonexistent/appliance.env").empty());
}

TEST(RequestBody, DecodeRules) {
  struct Case {
    std::string body;
    bool ok;
    std::string credential;
    int64_t number;
  };
  // Empty, blank and "null" bodies decode as no fields. Key matching ignores case, and a null
  // value leaves the target unchanged. Unknown keys, wrong types, fractions, quoted numbers,
  // numbers too big for int64, arrays, broken JSON and bodies over kMaxBodyBytes are all refused.
  const std::vector<Case> cases = {
      {"", true, "", 0},
      {"  \n", true, "", 0},
      {"null", true, "", 0},
      {R"({"credential":"s3cret","n":5})", true, "s3cret", 5},
      {R"({"CREDENTIAL":"s3cret"})", true, "s3cret", 0},
      {R"({"credential":null})", true, "", 0},
      {R"({"credential":"x","other":1})", false, "", 0},
      {R"({"credential":5})", false, "", 0},
      {R"({"n":1.5})", false, "", 0},
      {R"({"n":"5"})", false, "", 0},
      {R"({"n":99999999999999999999})", false, "", 0},
      {R"([])", false, "", 0},
      {R"({"credential":)", false, "", 0},
      {"{\"credential\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string credential;
    int64_t n = 0;
    // Each field names either a text or a number target that is filled in place. A null result
    // means the body was accepted.
    auto bad = DecodeBody(c.body, {{.name = "credential", .text = &credential}, {.name = "n", .number = &n}});
    // Only the start of the body is printed, because the oversized case would otherwise fill the
    // failure output.
    EXPECT_EQ(!bad, c.ok) << c.body.substr(0, 60);
    // Every refusal shares one status and one fixed message, so the response never says which rule
    // failed.
    if (bad) {
      EXPECT_EQ(bad->status, 400);
      EXPECT_EQ(bad->body.dump(), R"({"error":"invalid request body"})");
    } else {
      EXPECT_EQ(credential, c.credential);
      EXPECT_EQ(n, c.number);
    }
  }
}

// Cleaning is purely lexical. Repeated slashes and "." are removed, ".." can't climb above "/", a
// trailing slash is dropped, and an empty path becomes ".".
TEST(UIPaths, Clean) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/appliance/assets/app.js", "/appliance/assets/app.js"},
      {"/appliance//assets/./app.js", "/appliance/assets/app.js"},
      {"/appliance/assets/../../etc/passwd", "/etc/passwd"},
      {"/../../x", "/x"},
      {"/appliance/", "/appliance"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kestrelon::appliance::manager
