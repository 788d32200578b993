#include "auth/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/token.h"
#include "common/text.h"

namespace kestrelon::auth {
namespace {

TEST(ValidatePassword, Policy) {
  struct Case {
    std::string password;
    std::string username;
    std::string want;  // empty: accepted
  };
  const std::string a72(72, 'a');
  const Case cases[] = {
      {"Abcdefghijk", "bob", "Password must be at least 12 characters"},
      {"Abcdefghijkl", "bob", ""},
      // Twelve characters counted as code points, not bytes.
      {"ééééééééééé1", "bob", ""},
      {"éééééééééé1", "bob", "Password must be at least 12 characters"},
      {std::string(71, 'x') + "y", "bob", ""},
      {std::string(72, 'x') + "y", "bob", "Password must be 72 bytes or fewer"},
      // 36 two-byte characters are 72 bytes; 37 are too many.
      {[] {
         std::string s;
         for (int i = 0; i < 36; ++i) s += i ? "é" : "è";
         return s;
       }(),
       "bob", ""},
      {[] {
         std::string s;
         for (int i = 0; i < 37; ++i) s += i ? "é" : "è";
         return s;
       }(),
       "bob", "Password must be 72 bytes or fewer"},
      {"aaaaaaaaaaaa", "bob", "Password must not be a single repeated character"},
      {"éééééééééééé", "bob", "Password must not be a single repeated character"},
      {"aaaaaaaaaaab", "bob", ""},
      // Length is checked before repetition.
      {"aaaaaaaaaaa", "bob", "Password must be at least 12 characters"},
      {"xxBoBxxxxxx9", "bob", "Password must not contain the username"},
      {"xxbobxxxxxx9", "  BOB ", "Password must not contain the username"},
      {"xxjoxxxxxxx9", "jo", ""},
      {"Password1234", "bob", "Password is too common"},
      {"KESTRELON123", "bob", "Password is too common"},
      {"administrator", "bob", "Password is too common"},
      {"administrator", "admin", "Password must not contain the username"},
      {"password12345x", "bob", ""},
      {std::string("abcdefghijk\0l", 13), "bob", "Password must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    auto got = ValidatePassword(c.password, c.username);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.password << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.password;
      EXPECT_EQ(got.error().text(), c.want) << c.password;
      EXPECT_EQ(got.error().kind(), ErrorKind::kPlain);
    }
  }
}

TEST(GenerateTemporaryPassword, ShapeAndPolicy) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto pw = GenerateTemporaryPassword("abc");
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 16u);
    for (char c : *pw) EXPECT_NE(kTemporaryAlphabet.find(c), std::string_view::npos) << *pw;
    EXPECT_TRUE(ValidatePassword(*pw, "abc"));
    EXPECT_EQ(pw->find("abc"), std::string::npos);
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(kTemporaryAlphabet.size(), 56u);
  for (char c : std::string_view("loIO01")) EXPECT_EQ(kTemporaryAlphabet.find(c), std::string_view::npos) << c;
}

TEST(HashPassword, BcryptCost10RoundTrip) {
  auto h = HashPassword("correct horse battery");
  ASSERT_TRUE(h);
  EXPECT_TRUE(HasPrefix(*h, "$2b$10$")) << *h;
  EXPECT_TRUE(CheckPassword("correct horse battery", *h));
  EXPECT_FALSE(CheckPassword("correct horse batterY", *h));
  EXPECT_FALSE(CheckPassword("", *h));
  EXPECT_FALSE(CheckPassword("anything", "not a hash"));
  // bcrypt would stop at the NUL; such a password must never match.
  auto nul = HashPassword(std::string("abc\0def", 7));
  EXPECT_FALSE(nul);
  auto abc = HashPassword("abc");
  ASSERT_TRUE(abc);
  EXPECT_FALSE(CheckPassword(std::string("abc\0zzz", 7), *abc));
}

TEST(SessionToken, RandomHexAndDigest) {
  auto a = NewSessionToken();
  auto b = NewSessionToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string d = TokenDigest(*a);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_NE(d, *a);
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrelon::auth
