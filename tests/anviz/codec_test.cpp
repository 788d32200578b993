// Frames, checksum and the pure decoders of the clock protocol.
#include <gtest/gtest.h>

#include <random>

#include "anviz/anviz.h"
#include "clocksim/sim.h"

namespace kestrelon::anviz {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

Instant At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return Instant{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s};
}

std::string RecordBytes(uint64_t code, uint32_t secs, uint8_t backup, uint8_t type) {
  std::string r;
  for (int i = 4; i >= 0; --i) r += static_cast<char>(code >> (8 * i));
  for (int i = 3; i >= 0; --i) r += static_cast<char>(secs >> (8 * i));
  r += static_cast<char>(backup);
  r += static_cast<char>(type);
  r += Bytes({0xEE, 0xEE, 0xEE});  // not read
  return r;
}

TEST(Crc16, CatalogueCheckValueAndTable) {
  EXPECT_EQ(Crc16("123456789"), 0x6F91);
  EXPECT_EQ(Crc16(""), 0xFFFF);
  // The table entry for 0x01 under the reflected polynomial 0x8408.
  EXPECT_EQ(Crc16(Bytes({0xFE})), static_cast<uint16_t>((0xFFFF >> 8) ^ 0x1189));
}

TEST(Frame, RequestAndReplyLayout) {
  auto req = BuildRequest(0x01020304, kCmdDownloadRecords, Bytes({0x02, 0x19}));
  ASSERT_EQ(req.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 10),
            (std::vector<uint8_t>{0xA5, 0x01, 0x02, 0x03, 0x04, 0x40, 0x00, 0x02, 0x02, 0x19}));
  uint16_t crc = Crc16(req.data(), 10);
  EXPECT_EQ(req[10], crc & 0xFF);  // low byte first
  EXPECT_EQ(req[11], crc >> 8);

  auto rep = BuildReply(7, 0xFF, 0x05, "ab");
  ASSERT_EQ(rep.size(), 13u);
  EXPECT_EQ(rep[5], 0x7F);  // ACK wraps modulo 256
  EXPECT_EQ(rep[6], 0x05);
  EXPECT_EQ(rep[7], 0x00);
  EXPECT_EQ(rep[8], 0x02);
  EXPECT_EQ(Crc16(rep.data(), 11), rep[11] | (rep[12] << 8));
}

TEST(ParseRecords, EpochBoundariesAndFields) {
  struct Case {
    uint32_t secs;
    Instant want;
  } cases[] = {
      {0, At(2000, 1, 2)},  // the second of January, not the first
      {86399, At(2000, 1, 2, 23, 59, 59)},
      {0xFFFFFFFF, At(2136, 2, 8, 6, 28, 15)},  // unsigned: 136 years later
  };
  for (const Case& c : cases) {
    auto recs = ParseRecords(Bytes({1}) + RecordBytes(0xFFFFFFFFFF, c.secs, 0x07, 0x81));
    ASSERT_TRUE(recs) << c.secs;
    ASSERT_EQ(recs->size(), 1u);
    EXPECT_EQ((*recs)[0].PunchedAt, c.want) << c.secs;
    EXPECT_EQ((*recs)[0].UserCode, 0xFFFFFFFFFFu);
    EXPECT_EQ((*recs)[0].Backup, 0x07);
    EXPECT_EQ((*recs)[0].Type, 0x81);
  }
}

TEST(ParseRecords, Lengths) {
  std::string two = RecordBytes(1, 10, 0, 0) + RecordBytes(2, 20, 0, 1);
  struct Case {
    std::string payload;
    std::optional<size_t> count;  // nullopt: "truncated records payload"
  } cases[] = {
      {"", 0},
      {Bytes({0}), 0},
      {Bytes({0, 9, 9}), 0},
      {Bytes({2}) + two, 2},
      {Bytes({2}) + two + "xyz", 2},  // trailing bytes are ignored
      {Bytes({1}) + two, 1},
      {Bytes({2}) + two.substr(0, 27), std::nullopt},
      {Bytes({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto recs = ParseRecords(c.payload);
    if (c.count) {
      ASSERT_TRUE(recs) << c.payload.size();
      EXPECT_EQ(recs->size(), *c.count);
    } else {
      ASSERT_FALSE(recs) << c.payload.size();
      EXPECT_EQ(recs.error().text(), "truncated records payload");
      EXPECT_TRUE(Is(recs.error(), ErrProtocol()));
    }
  }
}

TEST(ParseStaff, SizeFoundByLength) {
  struct Case {
    int count;
    size_t length;
    int size;  // 0: refused
  } cases[] = {
      {3, 121, 40}, {3, 91, 30}, {3, 82, 27}, {2, 61, 30}, {2, 62, 0},
      {3, 120, 0},  {3, 122, 0}, {3, 1, 0},   {1, 41, 40}, {1, 28, 27},
  };
  for (const Case& c : cases) {
    std::string payload(c.length, '\0');
    payload[0] = static_cast<char>(c.count);
    for (size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
    auto staff = ParseStaff(payload);
    if (c.size == 0) {
      ASSERT_FALSE(staff) << c.count << "x" << c.length;
      EXPECT_EQ(staff.error().text(), "truncated staff payload");
      continue;
    }
    ASSERT_TRUE(staff) << c.count << "x" << c.length;
    ASSERT_EQ(staff->size(), static_cast<size_t>(c.count));
    // The second record's user code starts right after the first record.
    if (c.count > 1) {
      EXPECT_EQ((*staff)[1].UserCode >> 32, static_cast<uint64_t>(1 + c.size));
    }
  }
  EXPECT_TRUE(ParseStaff("")->empty());
  EXPECT_TRUE(ParseStaff(Bytes({0, 1, 2, 3}))->empty());  // count 0, whatever follows
}

// One staff record of each size with the given field bytes.
std::string StaffRecord(int size, std::string password, std::string card, std::string name, uint16_t fingers) {
  const size_t name_at = size == 27 ? 11 : 12;
  const size_t fingers_at = size == 40 ? 35 : size == 30 ? 25 : 24;
  std::string r(static_cast<size_t>(size), '\0');
  r.replace(0, 5, Bytes({0x01, 0x00, 0x00, 0x00, 0x2A}));
  r.replace(5, 3, password);
  r.replace(8, card.size(), card);
  r.replace(name_at, name.size(), name);
  r[fingers_at] = static_cast<char>(fingers & 0xFF);
  r[fingers_at + 1] = static_cast<char>(fingers >> 8);
  return Bytes({1}) + r;
}

TEST(ParseStaff, FlagsByRecordSize) {
  const std::string ff3 = Bytes({0xFF, 0xFF, 0xFF});
  struct Case {
    int size;
    std::string password, card;
    uint16_t fingers;
    bool password_set, card_set, fingerprint_set;
  } cases[] = {
      {27, ff3, Bytes({0, 0, 0}), 0x0000, false, false, false},
      {27, Bytes({0xFF, 0xFF, 0xFE}), ff3, 0x0001, true, false, true},
      {27, Bytes({0, 0, 0}), Bytes({0, 0, 1}), 0x0200, true, true, true},       // bit 9: tenth finger
      {30, ff3, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0xFC00, false, false, false},  // upper six bits ignored
      {30, ff3, Bytes({0, 0, 0, 0}), 0x0400, false, false, false},
      {30, ff3, Bytes({0, 0, 0, 1}), 0x0001, false, true, true},
      {40, ff3, Bytes({0xFF, 0xFF, 0xFF, 0x00}), 0x0100, false, true, true},
      {40, Bytes({0x12, 0x34, 0x56}), Bytes({0, 0, 0, 0}), 0x0000, true, false, false},
  };
  for (const Case& c : cases) {
    auto staff = ParseStaff(StaffRecord(c.size, c.password, c.card, "", c.fingers));
    ASSERT_TRUE(staff) << c.size;
    ASSERT_EQ(staff->size(), 1u);
    const StaffInfo& s = (*staff)[0];
    SCOPED_TRACE(testing::Message() << "size " << c.size << " fingers " << c.fingers);
    EXPECT_EQ(s.UserCode, 0x010000002Au);
    EXPECT_EQ(s.HasPassword, c.password_set);
    EXPECT_EQ(s.HasCard, c.card_set);
    EXPECT_EQ(s.HasFingerprint, c.fingerprint_set);
  }
}

std::string U16(std::u16string s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(ParseStaff, Names) {
  const std::string ff3 = Bytes({0xFF, 0xFF, 0xFF});
  struct Case {
    int size;
    std::string field;
    std::string want;
  } cases[] = {
      {40, U16(u"Ann O'Neil"), "Ann O'Neil"},
      {40, U16(u"Bo") + Bytes({0, 0}) + U16(u"Hidden"), "Bo"},  // stops at the first zero unit
      {40, U16(u"Zoë Smith"), "Zo Smith"},                      // 8 of 9 kept
      {40, U16(u"Иван Пет"), ""},                               // non-Latin script
      {40, U16(u"Al\xD800x"), "Alx"},                           // unpaired surrogate: one dropped
      {40, U16(u"A\U0001F600\U0001F600\U0001F600"), ""},        // a pair is one character
      {30, "\0\0Mary-Jo\0"s, "Mary-Jo"},
      {30, "  Dr. Who "s, "Dr. Who"},
      {27, " \0 \0\0 "s, ""},   // blanks and NULs only
      {27, "Jos\xE9"s, "Jos"},  // Latin-1 byte: one replacement
      {27, "ABCDEFGHIJ"s, "ABCDEFGHIJ"},
  };
  for (const Case& c : cases) {
    auto staff = ParseStaff(StaffRecord(c.size, ff3, ff3, c.field, 0));
    ASSERT_TRUE(staff) << c.want;
    EXPECT_EQ((*staff)[0].Name, c.want) << "size " << c.size;
  }
}

TEST(SanitizeDisplayName, KeepsOrDrops) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A###", ""},    // one kept of four counted
      {"AB##", "AB"},  // exactly half kept
      {"ABC##", "ABC"},
      {"\0\0AB\0\0##\0"s, "AB"},  // NULs are not counted
      {"   ", ""},
      {"  Jean-Luc O'Hara Jr.  ", "Jean-Luc O'Hara Jr."},
      {"Tab\tName", "TabName"},  // control characters are never kept
      {"\xFF\xFE"
       "AB",
       "AB"},  // each invalid byte counts once
      {"\xFF\xFE\xFD"
       "AB",
       ""},
      {"\xE2\x82"
       "AB",
       "AB"},  // truncated sequence: two invalid bytes
      {"\xE2\x82\xAC"
       "A",
       "A"},  // the euro sign is one character
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeDisplayName(c.in), c.want) << c.in;
}

TEST(DateTime, CalendarNormalisation) {
  struct Case {
    std::array<uint8_t, 6> b;
    Instant want;
  } cases[] = {
      {{24, 3, 1, 8, 30, 5}, At(2024, 3, 1, 8, 30, 5)},
      {{0, 1, 1, 0, 0, 0}, At(2000, 1, 1)},
      {{24, 13, 1, 0, 0, 0}, At(2025, 1, 1)},    // month 13
      {{24, 0, 10, 0, 0, 0}, At(2023, 12, 10)},  // month 0
      {{24, 2, 30, 0, 0, 0}, At(2024, 3, 1)},    // 30 February of a leap year
      {{24, 3, 0, 0, 0, 0}, At(2024, 2, 29)},    // day 0
      {{24, 12, 31, 24, 60, 60}, At(2025, 1, 1, 1, 1, 0)},
      {{255, 1, 1, 0, 0, 0}, At(2255, 1, 1)},
      {{255, 84, 31, 23, 59, 59}, At(2261, 12, 31, 23, 59, 59)},
      // Fields past the range of an instant (up to the year 2276) are held at
      // the latest clock time instead of overflowing.
      {{255, 85, 1, 0, 0, 1}, At(2262, 1, 1)},
      {{255, 255, 255, 255, 255, 255}, At(2262, 1, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeDateTime(c.b), c.want) << FormatRFC3339(c.want);

  LocalTime t{sys_days{year{2031} / 7 / 4}.time_since_epoch() + hours{23} + minutes{59} + seconds{58} +
              milliseconds{900}};
  EXPECT_EQ(EncodeDateTime(t), (std::array<uint8_t, 6>{31, 7, 4, 23, 59, 58}));
}

// The simulator's encoders are what the TCP tests rely on: they must decode
// back to what was configured, in every record size.
TEST(SimulatorEncoding, StaffAndRecordsRoundTrip) {
  clocksim::StaffEntry e{.user_code = 0xABCDEF0123,
                         .name = "Lee Park",
                         .raw_name = std::nullopt,
                         .password = 1234,
                         .card = 0,
                         .fingers = 2};
  for (int size : {40, 30, 27}) {
    auto staff = ParseStaff(Bytes({1}) + clocksim::EncodeStaff(e, size));
    ASSERT_TRUE(staff) << size;
    EXPECT_EQ((*staff)[0], (StaffInfo{0xABCDEF0123, "Lee Park", true, false, true})) << size;
  }
  Record r{42, At(2024, 5, 6, 7, 8, 9), 3, 1};
  auto recs = ParseRecords(Bytes({1}) + clocksim::EncodeRecord(r));
  ASSERT_TRUE(recs);
  EXPECT_EQ((*recs)[0], r);
}

// Arbitrary bytes never crash the decoders or read past the payload (run it
// under AddressSanitizer to turn an overread into a failure).
TEST(Decoders, ArbitraryBytes) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    size_t len = rng() % (i % 10 == 0 ? 1200 : 90);
    std::string p(len, '\0');
    for (char& ch : p) ch = static_cast<char>(rng());
    if (len > 0 && i % 3 == 0) p[0] = static_cast<char>(rng() % 4);  // small counts fit more often

    auto recs = ParseRecords(p);
    if (recs && !p.empty()) {
      EXPECT_EQ(recs->size(), static_cast<uint8_t>(p[0]));
      EXPECT_LE(1 + recs->size() * kRecordSize, p.size());
    }
    auto staff = ParseStaff(p);
    if (staff && !staff->empty()) {
      size_t body = p.size() - 1;
      EXPECT_TRUE(body == staff->size() * 40 || body == staff->size() * 30 || body == staff->size() * 27);
      for (const auto& s : *staff) EXPECT_LE(s.Name.size(), 20u);
    }
    std::string name = sanitizeDisplayName(p);
    for (char ch : name) EXPECT_TRUE(ch >= 32 && ch <= 126);
  }
}

}  // namespace
}  // namespace kestrelon::anviz
