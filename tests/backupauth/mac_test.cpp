/*
 * Checks the backupauth MAC function, which takes a Reader over a backup ciphertext and a
 * passphrase and returns either a hex code or an Error. Known-answer values pin the output. Inputs
 * shorter than 32 bytes fail with a truncation error whose text tells an empty input from a
 * partial one. Changing any byte, on either side of the 32-byte boundary, or the passphrase
 * changes the code, and an error from the Reader comes back with its text unchanged.
 */
#include "backupauth/mac.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon::backupauth {
namespace {

std::string Bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// Reference values computed independently (Python hashlib: PBKDF2-HMAC-SHA256
// with the label and header as salt, then HMAC-SHA256 over the whole file).
TEST(MAC, MatchesIndependentComputation) {
  auto code = MAC(StringReader(Bytes(40)), "secret pass");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "55e37a18585dbd32ff80815d17a7f921cfdb0e6b53679ef8949bfa2bc74dbdb1");

  // Exactly 32 bytes and an empty passphrase: a code over the header alone.
  code = MAC(StringReader(std::string(32, '\0')), "");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "f1edffb72456f626567ee6984215725ec33ae7aa7377d989a289c359bdad150e");
}

TEST(MAC, ShortFilesAreTruncated) {
  struct Case {
    int size;
    std::string want;
  };
  // Zero bytes give "EOF" while 1 or 31 bytes give "unexpected EOF", so the message separates an
  // empty file from a cut-off one.
  for (const Case& c :
       {Case{31, "truncated backup ciphertext: unexpected EOF"}, Case{1, "truncated backup ciphertext: unexpected EOF"},
        Case{0, "truncated backup ciphertext: EOF"}}) {
    auto code = MAC(StringReader(Bytes(c.size)), "x");
    ASSERT_FALSE(code) << c.size;
    EXPECT_EQ(code.error().text(), c.want);
  }
}

TEST(MAC, AnyChangedByteOrPassphraseChangesTheCode) {
  const std::string file = Bytes(100);
  auto base = MAC(StringReader(file), "pass");
  ASSERT_TRUE(base);
  // Positions 0 and 31 lie inside the first 32 bytes and 32 and 99 after them, so both the salt
  // part and the rest of the file are covered.
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{99}}) {
    std::string changed = file;
    changed[pos] ^= 1;
    auto code = MAC(StringReader(changed), "pass");
    ASSERT_TRUE(code);
    EXPECT_NE(*code, *base) << "byte " << pos;
  }
  auto other = MAC(StringReader(file), "pass\r");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *base);
}

TEST(MAC, ReadErrorsAreReported) {
  int calls = 0;
  // The first call fills the whole buffer with 'a', so the opening read succeeds; every later call
  // fails, and MAC must pass that error text through unchanged.
  Reader failing = [&](char* buf, size_t n) -> Result<size_t> {
    if (calls++ == 0) {
      std::fill(buf, buf + n, 'a');
      return n;
    }
    return Fail(Error::Plain("read f: input/output error"));
  };
  auto code = MAC(failing, "p");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "read f: input/output error");
}

}  // namespace
}  // namespace kestrelon::backupauth
