// The recovery credential: the stored hash's exact form, verification and the
// failure limiter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "appliance/credential/credential.h"
#include "appliance/fixture.h"
#include "common/crypto.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using credential::ErrIncorrect;
using credential::ErrLockedOut;
using credential::ErrMalformed;
using testing::ManualClock;
using testing::TempDir;

// Minimal Argon2 costs keep hashing fast in tests. The stored form records these values, as the
// prefix check below shows.
credential::Params Cheap() {
  credential::Params p;
  p.memoryKiB = 64;
  p.iterations = 1;
  p.parallelism = 1;
  return p;
}

TEST(RecoveryCredential, StoredFormParsesAndMatchesOnlyTheCredential) {
  auto text = credential::HashCredential("correct horse battery", Cheap());
  ASSERT_TRUE(text) << text.error().text();
  // The stored form is variant, version, then m, t and p in that order, then salt and hash, all
  // separated by '$'.
  EXPECT_TRUE(text->starts_with("argon2id$v=19$m=64,t=1,p=1$")) << *text;
  // Surrounding whitespace and a trailing newline are accepted, as a file read back from disk
  // would have them.
  auto h = credential::ParseHash("  " + *text + "\n");
  ASSERT_TRUE(h);
  // HashCredential produced a 16-byte salt and a 32-byte hash here.
  EXPECT_EQ(h->salt.size(), 16u);
  EXPECT_EQ(h->hash.size(), 32u);
  EXPECT_EQ(credential::Matches(*h, "correct horse battery"), true);
  // Changing the case of one letter must fail the match.
  EXPECT_EQ(credential::Matches(*h, "correct horse batterY"), false);
}

TEST(RecoveryCredential, ReferenceVectorOfArgon2id) {
  // The reference implementation's test vector: "password", salt "somesalt",
  // t=2, m=256 KiB, p=1, version 19; written in the stored form.
  const std::string hex = "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe";
  std::string raw;
  // Each pair of hex digits becomes one byte, giving the raw hash to encode.
  for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // Salt and hash go into the stored form as unpadded base64.
  auto h = credential::ParseHash("argon2id$v=19$m=256,t=2,p=1$" + Base64RawEncode("somesalt") + "$" +
                                 Base64RawEncode(raw));
  ASSERT_TRUE(h);
  EXPECT_EQ(credential::Matches(*h, "password"), true);
  EXPECT_EQ(credential::Matches(*h, "Password"), false);
}

TEST(RecoveryCredential, MalformedStoredHashes) {
  // The hash is 20 bytes, so a good string parses with a length other than 32.
  const std::string salt = Base64RawEncode("0123456789abcdef"), hash = Base64RawEncode("0123456789abcdef0123");
  const std::string good = "argon2id$v=19$m=64,t=1,p=1$" + salt + "$" + hash;
  ASSERT_TRUE(credential::ParseHash(good));
  const std::vector<std::string> bad = {
      "",
      "$" + good,                                           // six fields
      "argon2i$v=19$m=64,t=1,p=1$" + salt + "$" + hash,     // another variant
      "argon2id$v=16$m=64,t=1,p=1$" + salt + "$" + hash,    // another version
      "argon2id$19$m=64,t=1,p=1$" + salt + "$" + hash,      // no "v="
      "argon2id$v=19$m=64,t=1$" + salt + "$" + hash,        // two parameters
      "argon2id$v=19$t=1,m=64,p=1$" + salt + "$" + hash,    // order
      "argon2id$v=19$m=64,t=x,p=1$" + salt + "$" + hash,    // not a number
      "argon2id$v=19$m=64,t=1,p=1$" + salt + "==$" + hash,  // padded
      "argon2id$v=19$m=64,t=1,p=1$" + salt + "$",           // empty hash
      "argon2id$v=19$m=64,t=1,p=1$" + salt + "$" + hash + "$x",
  };
  // Every bad form fails with the same ErrMalformed and the same text, so a caller cannot tell
  // from the error which field was wrong.
  for (const auto& b : bad) {
    auto r = credential::ParseHash(b);
    ASSERT_FALSE(r) << b;
    EXPECT_TRUE(Is(r.error(), ErrMalformed())) << b;
    EXPECT_EQ(r.error().text(), "stored recovery credential hash is malformed");
  }
}

TEST(RecoveryCredential, LimiterLocksOnTheTenthFailureForFifteenMinutes) {
  TempDir dir;
  // The clock starts at a fixed instant and moves only through Advance, so the lock timing is
  // exact to the nanosecond.
  ManualClock clock(Instant(std::chrono::seconds(1'700'000'000)));
  testing::WriteFile(dir / "cred", *credential::HashCredential("right credential", Cheap()));
  credential::Verifier v(dir / "cred", clock.Source());
  // Attempts 1 through 10 each report ErrIncorrect, and the tenth starts the lock. Ten seconds
  // pass after each attempt.
  for (int i = 1; i <= 10; ++i) {
    auto r = v.Verify("wrong credential");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrIncorrect())) << "attempt " << i;
    clock.Advance(10s);
  }
  // The eleventh attempt is refused without looking at the candidate.
  auto locked = v.Verify("right credential");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), ErrLockedOut()));
  EXPECT_EQ(locked.error().text(), "too many failed attempts; try again in 15 minutes");
  // The lock began with the tenth failure, 10 s before now.
  clock.Advance(15min - 10s - 1ns);
  // Still locked, even with the right credential.
  EXPECT_FALSE(v.Verify("right credential"));
  clock.Advance(1ns);
  // Exactly 15 minutes after the tenth failure the lock is over.
  EXPECT_TRUE(v.Verify("right credential"));
}

TEST(RecoveryCredential, FailuresOutsideTheWindowAndASuccessResetTheCount) {
  TempDir dir;
  ManualClock clock(Instant(std::chrono::seconds(1'700'000'000)));
  testing::WriteFile(dir / "cred", *credential::HashCredential("right credential", Cheap()));
  credential::Verifier v(dir / "cred", clock.Source());
  // Nine failures, one short of the lock.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(v.Verify("wrong"));
  ASSERT_TRUE(v.Verify("right credential"));  // empties the list
  // Nine more are allowed because the success emptied the list. Without the reset, the tenth
  // failure in a row would have locked.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Is(v.Verify("wrong").error(), ErrIncorrect()));
  clock.Advance(15min + 1s);  // those nine are dropped by the next failure
  // With the old nine dropped, this failure starts a new list of one, so the right credential
  // still gets through.
  ASSERT_TRUE(Is(v.Verify("wrong").error(), ErrIncorrect()));
  EXPECT_TRUE(v.Verify("right credential"));
}

TEST(RecoveryCredential, MissingFileCountsAsAFailureAMalformedOneDoesNot) {
  TempDir dir;
  ManualClock clock(Instant(std::chrono::seconds(1'700'000'000)));
  credential::Verifier v(dir / "cred", clock.Source());
  EXPECT_FALSE(v.Exists());
  // A missing file counts as a failure, so ten tries lock the verifier just as wrong guesses
  // would.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Is(v.Verify("x").error(), ErrIncorrect()));
  EXPECT_TRUE(Is(v.Verify("x").error(), ErrLockedOut()));

  credential::Verifier m(dir / "bad", clock.Source());
  testing::WriteFile(dir / "bad", "argon2id$v=19$garbage");
  // Twelve tries pass the limit, yet none locks, because a malformed file is not counted as a
  // failure.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(Is(m.Verify("x").error(), ErrMalformed()));
}

}  // namespace
}  // namespace kestrelon::appliance
