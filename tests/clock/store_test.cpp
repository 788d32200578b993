/*
 * These tests check two pure functions of the clock store without a database. DeviceTimeUTC reads
 * a clock's wall time as local time in a zone and gives the UTC instant. CalculatePunchHash gives
 * a fixed digest of code, whole seconds and device id. The 1969 case shows a time half a second
 * before the epoch counting as second -1, not 0.
 */
#include <gtest/gtest.h>

#include "clock/store.h"
#include "support/time.h"

namespace kestrelon::clock {
namespace {

using namespace std::chrono;

using kestrelon::testing::At;

// Jamaica adds five hours all year, including across a year boundary. New York adds five hours in
// January and four in July, when daylight time applies.
TEST(DeviceTimeUTC, ReadsTheWallTimeInTheSiteZone) {
  const Zone jamaica = *Zone::Load("America/Jamaica");
  const Zone newyork = *Zone::Load("America/New_York");
  struct Case {
    const Zone& zone;
    const char* wall;
    const char* want;
  } cases[] = {
      {jamaica, "2024-06-01T08:00:00Z", "2024-06-01T13:00:00Z"},
      {jamaica, "2024-12-31T20:30:00.25Z", "2025-01-01T01:30:00.25Z"},
      {Zone::UTC(), "2024-06-01T08:00:00Z", "2024-06-01T08:00:00Z"},
      {newyork, "2024-01-15T08:00:00Z", "2024-01-15T13:00:00Z"},
      {newyork, "2024-07-15T08:00:00Z", "2024-07-15T12:00:00Z"},
  };
  for (const auto& c : cases) {
    // The fraction .25 passes through unchanged, so only the offset is applied.
    EXPECT_EQ(FormatRFC3339(DeviceTimeUTC(At(c.wall), c.zone)), c.want) << c.wall << " in " << c.zone.name();
  }
}

TEST(CalculatePunchHash, HashesDeviceCodeAndUnixSeconds) {
  constexpr char kDevice[] = "0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e";
  // The digest is a fixed expected value. The raw_hash column in the store tests is compared
  // against this function.
  const std::string want = "f3f16122da74293ec1033a3238d6e20422c2c4102e29144f8a62c07b281a975d";
  // The device id is given in lower case here; the next check passes the same id in upper case and
  // expects the same digest.
  EXPECT_EQ(CalculatePunchHash("42", At("2024-06-01T08:00:00Z"), kDevice), want);
  // Sub-second parts do not count, and the device ID is taken in canonical form.
  EXPECT_EQ(CalculatePunchHash("42", At("2024-06-01T08:00:00.999Z"), "0B7E5A1C-2A44-4F0E-9D4E-6F1A2B3C4D5E"), want);
  EXPECT_NE(CalculatePunchHash("42", At("2024-06-01T08:00:01Z"), kDevice), want);
  // A leading zero makes another code, so the code is hashed as text, not as a number.
  EXPECT_NE(CalculatePunchHash("042", At("2024-06-01T08:00:00Z"), kDevice), want);
  // Before 1970 the seconds round down and carry their sign.
  EXPECT_EQ(CalculatePunchHash("7", At("1969-12-31T23:59:59.5Z"), kDevice),
            "84d9e25208b72b92a446c9ef34d0c5c685df650e7035a5415da31a6bc013a3f2");
}

}  // namespace
}  // namespace kestrelon::clock
