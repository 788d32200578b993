/*
 * Unit tests for the common library that need no database. They cover Error wrapping and sentinel
 * identity, field errors found through wrapping, strict RFC 3339 and date parsing, duration text,
 * and embedded time zone data across daylight-saving gaps and overlaps. They also cover strict
 * integer parsing, Unicode-aware text helpers and storable text, UUIDs, the JSON object builder
 * and canonical encoding, and the encoding and hashing helpers checked against fixed outputs.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"

namespace kestrelon {
namespace {

using namespace std::chrono;

TEST(Error, WrapKeepsCauseAndSentinelThroughDepth) {
  // Static, so every check compares against this one instance.
  static const Error kBusy = Error::Sentinel("device busy");
  // Each Wrap prepends its prefix to the text, while Is still finds the sentinel two layers down.
  Error e = Error::Wrap("poll: ", Error::Wrap("lock: ", kBusy));
  EXPECT_EQ(e.text(), "poll: lock: device busy");
  EXPECT_TRUE(e.Is(kBusy));
  EXPECT_FALSE(Error::Sentinel("device busy").Is(kBusy)) << "sentinels compare by identity, not text";
  // A database error's SQLSTATE stays readable through a wrap, and the wrapper reports kWrapped
  // rather than the inner kind.
  Error db = Error::Wrap("failed to insert audit event: ", Error::Database("ERROR: x (SQLSTATE 23503)", "23503"));
  EXPECT_EQ(db.sqlstate(), "23503");
  EXPECT_EQ(db.kind(), ErrorKind::kWrapped);
  EXPECT_TRUE(Error::Wrap("load: ", Error::NoRows()).Is(ErrNoRows()));
}

TEST(Error, FieldErrorIsPlainAndFoundThroughWrapping) {
  Error v = Error::Field("status", "Status must be active, inactive, or terminated");
  EXPECT_EQ(v.kind(), ErrorKind::kPlain);
  EXPECT_EQ(v.field(), "status");
  // FieldError returns the field error from inside any wrapping, or null for plain and database
  // errors.
  ASSERT_NE(FieldError(v), nullptr);
  Error wrapped = Error::Wrap("failed to map clock code: ", v);
  ASSERT_NE(FieldError(wrapped), nullptr);
  EXPECT_EQ(FieldError(wrapped)->text(), "Status must be active, inactive, or terminated");
  EXPECT_EQ(FieldError(wrapped)->field(), "status");
  EXPECT_EQ(FieldError(Error::Plain("x")), nullptr);
  EXPECT_EQ(FieldError(Error::Wrap("a: ", Error::Database("b", "23505"))), nullptr);
}

TEST(Time, RFC3339RoundTripAndFractionTrim) {
  // Trailing zeros of a fraction are dropped, any offset is normalised to Z, and year 1 survives a
  // round trip.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-12-16T07:07:58Z", "2026-12-16T07:07:58Z"},
      {"2026-12-16T07:07:58.120000000Z", "2026-12-16T07:07:58.12Z"},
      {"2026-12-16T07:07:58.000000001Z", "2026-12-16T07:07:58.000000001Z"},
      {"2026-12-16T02:07:58-05:00", "2026-12-16T07:07:58Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  // Rejected: no time, no zone, month 13, trailing text, February 30, and a space in place of T.
  for (const char* bad : {"2026-12-16", "2026-12-16T07:07:58", "2026-13-16T07:07:58Z", "2026-12-16T07:07:58Zx",
                          "2026-02-30T00:00:00Z", "2026-12-16 07:07:58Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // The offset argument sets how the time is shown: 07:00Z at minus five hours is 02:00-05:00.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-12-16T07:00:00Z"), hours(-5)), "2026-12-16T02:00:00-05:00");
  EXPECT_TRUE(IsZero(ZeroInstant()));
}

TEST(Time, DateTextIsStrict) {
  // 2024 is a leap year and 2023 is not; unpadded fields, two-digit years and surrounding text or
  // spaces are all refused.
  EXPECT_EQ(FormatDate(*ParseDate("2024-02-29")), "2024-02-29");
  for (const char* bad : {"2023-02-29", "2024-2-29", "24-02-29", "2024-02-29x", " 2024-02-29"})
    EXPECT_FALSE(ParseDate(bad)) << bad;
  // DateInstant gives midnight UTC of the date.
  EXPECT_EQ(FormatRFC3339(DateInstant(*ParseDate("2026-01-05"))), "2026-01-05T00:00:00Z");
}

TEST(Time, DurationText) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {Nanos(0), "0s"},     {minutes(7) + seconds(3), "7m3s"}, {-minutes(6), "-6m0s"},       {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"}, {milliseconds(1500), "1.5s"},      {milliseconds(250), "250ms"}, {Nanos(42), "42ns"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Zone, EmbeddedDataAndDaylightSaving) {
  auto jm = Zone::Load("America/Jamaica");
  ASSERT_TRUE(jm);
  // 04:30Z is 23:30 of the previous day at minus five hours, and the start of 16 December in
  // Jamaica is 05:00Z.
  auto t = *ParseRFC3339("2026-12-16T04:30:00Z");
  EXPECT_EQ(jm->OffsetAt(t), hours(-5));
  EXPECT_EQ(FormatDate(jm->DateOf(t)), "2026-12-15");
  EXPECT_EQ(FormatRFC3339(jm->StartOfDay(*ParseDate("2026-12-16"))), "2026-12-16T05:00:00Z");

  auto ny = Zone::Load("America/New_York");
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->OffsetAt(*ParseRFC3339("2026-07-01T12:00:00Z")), hours(-4));
  EXPECT_EQ(ny->OffsetAt(*ParseRFC3339("2099-07-01T12:00:00Z")), hours(-4)) << "rule beyond the table";
  // 2026-03-08 02:30 does not exist in New York: it moves back to 01:30 standard time.
  auto gap = ny->FromLocal(LocalTime(sys_days(*ParseDate("2026-03-08")).time_since_epoch() + hours(2) + minutes(30)));
  EXPECT_EQ(FormatRFC3339(gap), "2026-03-08T06:30:00Z");
  // 2026-11-01 01:30 happens twice; the first (daylight) reading is taken.
  auto dup = ny->FromLocal(LocalTime(sys_days(*ParseDate("2026-11-01")).time_since_epoch() + hours(1) + minutes(30)));
  EXPECT_EQ(FormatRFC3339(dup), "2026-11-01T05:30:00Z");

  // An unknown zone fails with its name in the text, while UTC and Etc/GMT+5 load.
  auto bad = Zone::Load("Mars/Olympus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown time zone Mars/Olympus");
  EXPECT_TRUE(Zone::Load("UTC"));
  EXPECT_TRUE(Zone::Load("Etc/GMT+5"));
}

TEST(Text, ParseIntAsGiven) {
  EXPECT_EQ(ParseInt("30"), 30);
  EXPECT_EQ(ParseInt("-1"), -1);
  EXPECT_EQ(ParseInt("+7"), 7);
  // A leading plus sign is accepted, but no surrounding space, letters, a bare sign, or a value
  // beyond 64 bits.
  for (const char* bad : {"", " 30", "30 ", "3O", "-", "99999999999999999999"}) EXPECT_FALSE(ParseInt(bad)) << bad;
}

TEST(Text, UnicodeTrimLowerQuote) {
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\n"), "x y");
  // Non-breaking and ideographic spaces count as space, while a lone lead byte such as \xe2 does
  // not.
  for (const char* lead : {" x", "\tx", "\u00a0x", "\u3000x", "\n"}) EXPECT_TRUE(StartsWithSpace(lead)) << lead;
  for (const char* none : {"", "x ", "\xe2x", "_ "}) EXPECT_FALSE(StartsWithSpace(none)) << none;
  // Lowering handles accented capitals and leaves ß as it is.
  EXPECT_EQ(ToLower("ÉCOLE Straße"), "école straße");
  EXPECT_TRUE(EqualFold("Jürgen", "JÜRGEN"));
  EXPECT_EQ(CountCodePoints("añb"), 3u);
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
  // Hex2 writes lower-case digits after 0x.
  EXPECT_EQ(Hex2(0x4e), "0x4e");
}

TEST(Text, StorableTextReplacesInvalidBytesAndDropsNul) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Mozilla/5.0", "Mozilla/5.0"},
      {"caf\xc3\xa9 \xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"},  // valid, U+FFFD itself kept
      {"a\xff"
       "b\xc3",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
      {"a\0b"s, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorableText(c.in), c.want) << Quote(c.in);
    // The output is valid UTF-8 in every case.
    EXPECT_TRUE(ValidUTF8(StorableText(c.in)));
  }
}

TEST(Uuid, NewAndParse) {
  std::string id = NewUUID();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 holds the version digit, which is always 4 for new IDs.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(ParseUUID(id), id);
  // Parsing lower-cases upper-case hex and rejects non-hex characters.
  EXPECT_EQ(ParseUUID("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_FALSE(ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430cz"));
  EXPECT_FALSE(ParseUUID("not-a-uuid"));
}

TEST(Json, OmitEmptyAndCanonical) {
  // OmitEmpty drops null, 0 and "", SetOpt writes null for an empty optional, NumberJson writes
  // 8.0 as 8, and keys keep their insertion order.
  Json j = JsonObject()
               .Set("id", "x")
               .OmitEmpty("parent_id", nullptr)
               .OmitEmpty("n", 0)
               .OmitEmpty("s", "")
               .SetOpt("locked_until", std::optional<Instant>())
               .Set("hours", NumberJson(8.0))
               .Set("half", NumberJson(7.5))
               .Take();
  EXPECT_EQ(j.dump(), R"({"id":"x","locked_until":null,"hours":8,"half":7.5})");
  EXPECT_EQ(ListOrNull(Json::array()).dump(), "null");
  nlohmann::json c = {{"b", "<a&b>"}, {"a", 1}};
  EXPECT_EQ(EncodeCanonical(c), R"({"a":1,"b":"\u003ca\u0026b\u003e"})");
  Json body = Json::parse(R"({"UserName":"x"})");
  // FindMember matches keys without regard to case.
  ASSERT_NE(FindMember(body, "username"), nullptr);
  EXPECT_EQ(FindMember(body, "password"), nullptr);
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(Base64Encode("hi?"), "aGk/");
  EXPECT_EQ(Base64Decode("aGk/"), "hi?");
  // Unpadded forms, in both alphabets.
  EXPECT_EQ(Base64RawEncode("hi?!"), "aGk/IQ");
  EXPECT_EQ(Base64URLEncode("hi?!"), "aGk_IQ");
  EXPECT_EQ(Base64RawDecode("aGk/IQ"), "hi?!");
  EXPECT_EQ(Base64URLDecode("aGk_IQ"), "hi?!");
  // Each unpadded decoder refuses the other alphabet, padding, and a five-character input, while
  // empty input decodes to an empty string.
  EXPECT_EQ(Base64RawDecode("aGk_IQ"), std::nullopt);
  EXPECT_EQ(Base64URLDecode("aGk/IQ"), std::nullopt);
  EXPECT_EQ(Base64RawDecode("aGk/IQ=="), std::nullopt);
  EXPECT_EQ(Base64RawDecode("aGk/I"), std::nullopt);
  EXPECT_EQ(Base64RawDecode(""), "");
  auto h = BcryptHash("correct horse", 4);
  ASSERT_TRUE(h);
  // The cost of 4 shows up in the hash prefix.
  EXPECT_TRUE(HasPrefix(*h, "$2b$04$"));
  EXPECT_TRUE(BcryptVerify("correct horse", *h));
  EXPECT_FALSE(BcryptVerify("wrong horse", *h));
}

}  // namespace
}  // namespace kestrelon
