// Recovery session tokens and the session-signing key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "appliance/fixture.h"
#include "appliance/recovery/recovery.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"

namespace kestrelon::appliance {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

// Issuing at 1,700,000,000 s plus 250 ms with a 30-minute lifetime gives an expiry field of
// 1,700,001,800, a whole second. The token is accepted up to 1,700,001,799.999 and refused from
// that second on, so the expiry second itself is already outside the lifetime.
TEST(RecoveryToken, ValidUntilTheSecondBeforeItsExpiry) {
  TempDir dir;
  ManualClock clock(Instant(std::chrono::seconds(1'700'000'000) + 250ms));
  recovery::Signer s(dir / "secrets/key", clock.Source());
  auto token = s.Issue("recovery", 30min);
  ASSERT_TRUE(token) << token.error().text();

  // The payload: compact {"k","e","n"} with a 12-byte nonce.
  const auto parts = Split(*token, '.');
  // A token is two dot-separated parts: the encoded payload, then its signature.
  ASSERT_EQ(parts.size(), 2u);
  auto payload = ParseJson(*Base64URLDecode(parts[0]));
  ASSERT_TRUE(payload);
  // The 32-character prefix checks the key order "k", "e", "n" and the whole-second expiry
  // 1,700,000,000 + 1,800.
  EXPECT_EQ(payload->dump().substr(0, 32), R"({"k":"recovery","e":1700001800,")");
  EXPECT_EQ(Base64URLDecode((*payload)["n"].get<std::string>())->size(), 12u);
  // The signature is computed over the encoded payload text in parts[0], not over the decoded
  // JSON.
  EXPECT_EQ(parts[1], Base64URLEncode(HmacSha256(*s.Key(), parts[0])));

  EXPECT_TRUE(s.Valid(*token, "recovery"));
  EXPECT_FALSE(s.Valid(*token, "other"));
  clock.Set(Instant(std::chrono::seconds(1'700'001'799) + 999ms));
  EXPECT_TRUE(s.Valid(*token, "recovery"));
  clock.Set(Instant(std::chrono::seconds(1'700'001'800)));  // the expiry's own second
  EXPECT_FALSE(s.Valid(*token, "recovery"));
}

TEST(RecoveryToken, TamperedOrForeignTokensAreRefused) {
  TempDir dir;
  ManualClock clock(Instant(std::chrono::seconds(1'700'000'000)));
  recovery::Signer s(dir / "key", clock.Source());
  const std::string token = *s.Issue("recovery", 30min);
  const auto parts = Split(token, '.');
  // A payload with a later expiry under the old signature.
  const std::string later = Base64URLEncode(R"({"k":"recovery","e":1900000000,"n":"x"})");
  // A token signed with another key.
  recovery::Signer other(dir / "other-key", clock.Source());
  // Each entry must be refused: empty text, a lone dot, a payload without a signature, a payload
  // with an empty signature, a forged later expiry under the old signature, a signature with one
  // extra character, and a well-formed token signed by a different key file.
  const std::vector<std::string> bad = {"", ".", parts[0], parts[0] + ".", later + "." + parts[1],
                                        token + "x", *other.Issue("recovery", 30min)};
  for (const auto& b : bad) EXPECT_FALSE(s.Valid(b, "recovery")) << b;
}

// The key file sits in a directory that does not exist beforehand. A second signer on the same
// path must read the same 32 bytes back and accept the first signer's tokens.
TEST(SessionKey, CreatedOnceWithMode0600AndKeptAcrossSigners) {
  TempDir dir;
  const std::string path = dir / "secrets/appliance_session_key";
  recovery::Signer a(path, SystemNow);
  auto key = a.Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; file-type bits are masked away.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::Slurp(path), HexEncode(*key) + "\n");
  recovery::Signer b(path, SystemNow);
  EXPECT_EQ(*b.Key(), *key);
  EXPECT_TRUE(b.Valid(*a.Issue("recovery", 60s), "recovery"));
}

TEST(SessionKey, ShortOrNonHexKeysAreReplaced) {
  TempDir dir;
  // 62 hex characters (31 bytes), 64 non-hex characters and an empty file must each be replaced,
  // and the file rewritten as the new key's hex plus a newline.
  for (const std::string& content : {std::string(62, 'a'), std::string(64, 'g'), std::string("")}) {
    testing::WriteFile(dir / "key", content);
    recovery::Signer s(dir / "key", SystemNow);
    auto key = s.Key();
    ASSERT_TRUE(key);
    EXPECT_EQ(testing::Slurp(dir / "key"), HexEncode(*key) + "\n") << content;
  }
  // A longer key in upper case is used as it is.
  const std::string hex(80, 'A');
  testing::WriteFile(dir / "key", hex + "\n");
  recovery::Signer s(dir / "key", SystemNow);
  // 80 upper-case hex characters decode to 40 bytes. The file is left byte for byte as written.
  EXPECT_EQ(s.Key()->size(), 40u);
  EXPECT_EQ(testing::Slurp(dir / "key"), hex + "\n");
}

}  // namespace
}  // namespace kestrelon::appliance
