/*
 * Checks the journal line format from both ends. EncodeEntry writes one compact JSON object with
 * keys in a fixed order, escapes markup characters and replaces bytes that are not UTF-8.
 * DecodeEntry accepts keys in any letter case, skips unknown keys, lowers the device id and
 * converts the received time's offset to UTC. The punch time is the exception: it keeps its
 * wall-clock digits whatever offset is written. A round trip keeps nanoseconds, and every
 * malformed line in the list must be refused.
 */
#include <gtest/gtest.h>

#include "journal/journal.h"
#include "support/time.h"

namespace kestrelon::journal {
namespace {

using kestrelon::testing::At;

TEST(Entry, EncodesCompactLineInKeyOrder) {
  Entry e;
  e.ReceivedAt = At("2024-06-01T10:00:00.120Z");
  e.DeviceID = "0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e";
  e.Protocol = "anviz";
  // By position the Anviz fields are user code, punch time, backup and type. 0xFFFFFFFFFF is
  // written as 1099511627775, so a code wider than 32 bits stays an exact integer.
  e.Anviz = Anviz{0xFFFFFFFFFFull, At("2024-06-01T05:00:07Z"), 2, 255};
  // The fraction .120 comes out as .12 because trailing zeros are trimmed, and the whole-second
  // time in the zk case carries no fraction at all.
  EXPECT_EQ(*EncodeEntry(e),
            R"({"received_at":"2024-06-01T10:00:00.12Z","device_id":"0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e",)"
            R"("protocol":"anviz","anviz":{"user_code":1099511627775,"punched_at":"2024-06-01T05:00:07Z",)"
            R"("backup":2,"type":255}})");

  Entry zk;
  zk.ReceivedAt = At("2024-06-01T10:00:00Z");
  zk.DeviceID = e.DeviceID;
  zk.Protocol = "zk";
  zk.ZKLine = "1\t<x>";
  EXPECT_EQ(*EncodeEntry(zk), R"({"received_at":"2024-06-01T10:00:00Z","device_id":")" + e.DeviceID +
                                  R"(","protocol":"zk","zk_line":"1\t\u003cx\u003e"})");

  // Bytes that are not UTF-8 become the replacement character.
  zk.ZKLine = "a\xff";
  EXPECT_TRUE(EncodeEntry(zk)->ends_with("\"zk_line\":\"a\xEF\xBF\xBD\"}"));
}

TEST(Entry, DecodesAnyKeyCaseAndIgnoresUnknownKeys) {
  // Mixed-case keys, an unknown array at the top and an unknown null inside anviz must all be
  // accepted.
  auto e =
      DecodeEntry(R"({"Received_At":"2024-06-01T10:00:00-05:00","DEVICE_ID":"0B7E5A1C-2A44-4F0E-9D4E-6F1A2B3C4D5E",)"
                  R"("protocol":"anviz","extra":[1,2],"Anviz":{"USER_CODE":42,"Punched_At":"2024-06-01T05:00:07Z",)"
                  R"("backup":1,"type":0,"more":null}})");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  // 10:00 at -05:00 is 15:00 UTC, so the received time is compared as an instant, not as the
  // digits written.
  EXPECT_EQ(e->ReceivedAt, At("2024-06-01T15:00:00Z"));
  EXPECT_EQ(e->DeviceID, "0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e");
  EXPECT_EQ(e->Protocol, "anviz");
  ASSERT_TRUE(e->Anviz.has_value());
  EXPECT_EQ(e->Anviz->UserCode, 42u);
  EXPECT_EQ(e->Anviz->PunchedAt, At("2024-06-01T05:00:07Z"));
  EXPECT_EQ(e->Anviz->Backup, 1);
  EXPECT_TRUE(e->ZKLine.empty());

  // A line with only a device id still decodes: the missing received time becomes the zero
  // instant, and an explicit null anviz leaves no Anviz part.
  auto bare = DecodeEntry(R"({"device_id":"0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e","anviz":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(IsZero(bare->ReceivedAt));
  EXPECT_FALSE(bare->Anviz.has_value());
}

TEST(Entry, PunchedAtKeepsTheWallTimeAsWritten) {
  // The clock's wall time is carried as if it were UTC: an offset in a
  // hand-edited or foreign line does not move it.
  struct Case {
    const char* written;
    const char* wall;
  } cases[] = {
      {"2024-06-01T08:00:00Z", "2024-06-01T08:00:00Z"},          {"2024-06-01T08:00:00-05:00", "2024-06-01T08:00:00Z"},
      {"2024-06-01T08:00:00+05:30", "2024-06-01T08:00:00Z"},     {"2024-06-01T00:30:00+02:00", "2024-06-01T00:30:00Z"},
      {"2024-06-01T23:59:59.5-11:00", "2024-06-01T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto e = DecodeEntry(std::string(R"({"device_id":"0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e","anviz":{"punched_at":")") +
                         c.written + "\"}}");
    ASSERT_TRUE(e.has_value()) << c.written << ": " << e.error().text();
    // For example, 08:00-05:00 still reads 08:00Z rather than 13:00Z, and the half second
    // survives.
    EXPECT_EQ(e->Anviz->PunchedAt, At(c.wall)) << c.written;
  }
}

TEST(Entry, RoundTrips) {
  Entry e;
  e.ReceivedAt = At("2024-12-31T23:59:59.999999999Z");
  e.DeviceID = "0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e";
  e.Protocol = "anviz";
  // Nine fractional digits and a punch far in the future must both come back unchanged.
  e.Anviz = Anviz{7, At("2136-02-07T06:28:15Z"), 0, 1};
  auto back = DecodeEntry(*EncodeEntry(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ReceivedAt, e.ReceivedAt);
  EXPECT_EQ(back->Anviz->PunchedAt, e.Anviz->PunchedAt);
  EXPECT_EQ(back->Anviz->Type, 1);
}

TEST(Entry, RefusesMalformedLines) {
  const char* id = R"("device_id":"0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e")";
  // Each line fails for one reason: truncation, a non-object, trailing text, a bad or non-string
  // id, a time with a space or without a zone, a negative or fractional code, backup 256, a
  // non-object anviz, or a numeric protocol.
  const std::string bad[] = {
      R"({"received_at":"2024-06-01T10:00)",  // torn
      R"([1,2])",
      std::string("{") + id + "} trailing",
      R"({"device_id":"not-a-uuid"})",
      R"({"device_id":12})",
      R"({"received_at":"2024-06-01 10:00:00"})",
      R"({"received_at":"2024-06-01T10:00:00"})",  // no zone
      std::string("{") + id + R"(,"anviz":{"user_code":-1}})",
      std::string("{") + id + R"(,"anviz":{"user_code":1.5}})",
      std::string("{") + id + R"(,"anviz":{"backup":256}})",
      std::string("{") + id + R"(,"anviz":"x"})",
      std::string("{") + id + R"(,"protocol":1})",
  };
  for (const auto& line : bad) {
    EXPECT_FALSE(DecodeEntry(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace kestrelon::journal
