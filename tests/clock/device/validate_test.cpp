// The connection settings of a clock: what registration and editing accept,
// and that stored settings are checked the same way before dialling.
#include <gtest/gtest.h>

#include "clock/device/validate.h"

namespace kestrelon::clock {
namespace {

// Each row is normalised in place and then reduced to one string: the trimmed "name|ip" on
// success, or the error text on failure. One comparison therefore covers both outcomes. The name
// is checked before the address, so a row with a blank name and a bad address reports the name.
// Ports must lie in 1 to 65535. Device code 0 and a large code are accepted, while a negative code
// is refused.
TEST(DeviceSettings, NormaliseAndRefuse) {
  struct Case {
    std::string name, ip;
    int port;
    int code;
    std::string want;  // error text, or the normalised "name|ip" on success
  } cases[] = {
      {" Gate 1 ", " 10.0.0.5 ", 5010, 1, "Gate 1|10.0.0.5"},
      {"Gate", "::1", 1, 0, "Gate|::1"},
      {"Gate", "fe80::1:2", 65535, 99999999, "Gate|fe80::1:2"},
      {"Gate", "::ffff:10.0.0.5", 5010, 1, "Gate|::ffff:10.0.0.5"},
      {"   ", "10.0.0.5", 5010, 1, "device name is required"},
      {"", "not an address", 0, -1, "device name is required"},
      {"Gate", "10.0.0.300", 5010, 1, "invalid IP address"},
      {"Gate", "gate.example.com", 5010, 1, "invalid IP address"},
      {"Gate", "010.0.0.5", 5010, 1, "invalid IP address"},
      {"Gate", "fe80::1%eth0", 5010, 1, "invalid IP address"},
      {"Gate", "[::1]", 5010, 1, "invalid IP address"},
      {"Gate", "10.0.0.5:5010", 5010, 1, "invalid IP address"},
      {"Gate", "", 5010, 1, "invalid IP address"},
      {"Gate", "10.0.0.5", 0, 1, "invalid TCP port"},
      {"Gate", "10.0.0.5", 65536, 1, "invalid TCP port"},
      {"Gate", "10.0.0.5", -5010, 1, "invalid TCP port"},
      {"Gate", "10.0.0.5", 5010, -1, "invalid device code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.ip);
    // The label is padded so that a success can show it is stored unchanged.
    DeviceSettings s{c.name, c.ip, c.port, c.code, " label ", std::nullopt};
    auto st = NormaliseDeviceSettings(s);
    const std::string got = st ? s.Name + "|" + s.IPAddress : st.error().text();
    EXPECT_EQ(got, c.want);
    // Every refusal is expected to be a plain error, not a database one.
    if (!st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::kPlain);
    } else {
      EXPECT_EQ(s.LocationLabel, " label ") << "the label is stored untrimmed";
    }
  }
}

// CheckConnectionSettings is the check run before dialling. It applies the same address and port
// rules to a stored row without trimming it first.
TEST(DeviceSettings, StoredSettingsAreCheckedBeforeDialling) {
  models::Device d;
  d.IPAddress = "10.0.0.5";
  d.TCPPort = 5010;
  d.DeviceCode = 3;
  EXPECT_TRUE(CheckConnectionSettings(d));
  d.IPAddress = " 10.0.0.5";  // a row written outside the API is not trimmed here
  EXPECT_EQ(CheckConnectionSettings(d).error().text(), "invalid IP address");
  d.IPAddress = "10.0.0.5";
  // 70000 is above 65535, so the port check refuses it.
  d.TCPPort = 70000;
  EXPECT_EQ(CheckConnectionSettings(d).error().text(), "invalid TCP port");
}

}  // namespace
}  // namespace kestrelon::clock
