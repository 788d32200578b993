/*
 * Enforces the account password policy, makes random temporary passwords that pass it, and wraps
 * bcrypt hashing and checking. ValidatePassword applies its rules in a fixed order and returns the
 * first failure, and GenerateTemporaryPassword keeps drawing candidates until one passes it.
 * CheckPassword and SpendPasswordCheck use the same bcrypt verify, the latter against a hash
 * computed once in DummyHash. The code-point decoder exists only so that the repeated-character
 * rule compares whole characters rather than bytes.
 */
#include "auth/password.h"

#include <array>
#include <exception>

#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::auth {

namespace {

// Lower case, 12 to 15 characters each.
constexpr std::array<std::string_view, 13> kBannedPasswords = {
    "password1234", "password123!", "password12345", "qwerty123456",  "qwertyuiop12", "letmein12345", "welcome12345",
    "iloveyou1234", "123456789012", "admin1234567",  "administrator", "manager12345", "kestrelon123",
};

// One code point starting at s[i]; an invalid byte stands alone as U+FFFD.
char32_t DecodeAt(std::string_view s, size_t i, size_t& width) {
  // Reads bytes as unsigned so that the lead-byte masks below are not applied to negative values.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // Width stays 1 on every rejection, so the caller resumes at the very next byte instead of
  // skipping a whole malformed sequence.
  width = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the sequence length and its payload bits. For example, C3 A9
  // gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // Rejects a sequence that the lead byte says runs past the end of the input.
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms (C0 80 decodes to 0, which is below min 0x80), values above U+10FFFF and UTF-16
  // surrogate values all count as invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  width = n;
  return cp;
}

// Reads s[0] without checking, so s must not be empty; ValidatePassword only calls it after the
// length check. Invalid bytes all decode to U+FFFD, so two different invalid bytes count as the
// same character.
bool SingleRepeatedCharacter(std::string_view s) {
  size_t w = 0;
  const char32_t first = DecodeAt(s, 0, w);
  for (size_t i = w; i < s.size(); i += w) {
    if (DecodeAt(s, i, w) != first) return false;
  }
  return true;
}

const std::string& DummyHash() {
  // Computed once; it matches no password anyone can type (its source is random).
  static const std::string hash = [] {
    try {
      // On success the fallback literal below is never used; any exception or empty result from
      // the hash falls through to it.
      if (auto h = BcryptHash(HexEncode(RandomBytes(16)), kBcryptCost)) return *h;
    } catch (const std::exception&) {
    }
    // Still a cost-10 hash, so the work spent stays the same.
    return std::string("$2b$10$C6UzMDM.H6dfI/f/IKxGhu5xpgPVTyY9UQYqpvg1VCvJK/1uEZ.2G");
  }();
  return hash;
}

}  // namespace

Status ValidatePassword(std::string_view password, std::string_view username) {
  // Length counts code points, not bytes, so "é" counts as one of the twelve.
  if (CountCodePoints(password) < static_cast<size_t>(kMinPasswordChars)) {
    return PlainError("Password must be at least " + std::to_string(kMinPasswordChars) + " characters");
  }
  // Reaching this check requires at least 12 code points; the 72-byte ceiling matches the number
  // of input bytes bcrypt uses.
  if (password.size() > static_cast<size_t>(kMaxPasswordBytes)) {
    return PlainError("Password must be " + std::to_string(kMaxPasswordBytes) + " bytes or fewer");
  }
  if (SingleRepeatedCharacter(password)) return PlainError("Password must not be a single repeated character");
  const std::string lowered = ToLower(password);
  // Only a trimmed name longer than two bytes is checked, so a short name like "al" is not matched
  // inside a password.
  const std::string name = ToLower(TrimSpace(username));
  if (name.size() > 2 && lowered.find(name) != std::string::npos) {
    return PlainError("Password must not contain the username");
  }
  // The banned list is matched whole against the lower-cased password, so "Password1234" is
  // rejected but "xpassword1234" is not.
  for (std::string_view banned : kBannedPasswords) {
    if (lowered == banned) return PlainError("Password is too common");
  }
  // bcrypt stops at a NUL byte, so everything after one would be ignored.
  if (password.find('\0') != std::string_view::npos) {
    return PlainError("Password must not contain a NUL character");
  }
  return {};
}

Result<std::string> GenerateTemporaryPassword(std::string_view username) {
  // 224 is the largest multiple of 56 not above 256: bytes from 224 up are
  // dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kTemporaryAlphabet.size();
  // Repeats until a candidate passes the policy, for example when the random characters happen to
  // contain the user name. Each try returns only 16 characters.
  for (;;) {
    std::string out;
    while (out.size() < static_cast<size_t>(kTemporaryPasswordLength)) {
      std::string bytes;
      try {
        bytes = RandomBytes(32);
      } catch (const std::exception& e) {
        return Fail(Error::WrapText(std::string("failed to read random source: ") + e.what(), Error::Plain(e.what())));
      }
      // A 32-byte batch may not fill the password once bytes of 224 and above are dropped; the
      // while loop then fetches another batch.
      for (unsigned char b : bytes) {
        if (b >= kLimit) continue;
        out += kTemporaryAlphabet[b % kTemporaryAlphabet.size()];
        if (out.size() == static_cast<size_t>(kTemporaryPasswordLength)) break;
      }
    }
    if (ValidatePassword(out, username)) return out;
  }
}

Result<std::string> HashPassword(std::string_view password) {
  // Rejected before bcrypt, which would otherwise hash only the part before the NUL.
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error::WrapText("failed to hash password: NUL byte in password", Error::Plain("NUL byte in password")));
  }
  std::optional<std::string> h;
  try {
    h = BcryptHash(password, kBcryptCost);
  } catch (const std::exception& e) {
    return Fail(Error::WrapText(std::string("failed to hash password: ") + e.what(), Error::Plain(e.what())));
  }
  // BcryptHash reports some failures as an empty result rather than an exception; both become a
  // wrapped error here.
  if (!h) return Fail(Error::WrapText("failed to hash password: bcrypt failed", Error::Plain("bcrypt failed")));
  return *h;
}

bool CheckPassword(std::string_view password, const std::string& hash) {
  const bool match = BcryptVerify(password, hash);
  // A password holding a NUL never matches, even when bcrypt accepts its prefix. For example,
  // "abc\0x" fails against the hash of "abc".
  return match && password.find('\0') == std::string_view::npos;
}

void SpendPasswordCheck(std::string_view password) { (void)BcryptVerify(password, DummyHash()); }

// Length is counted in bytes, and every byte must be ASCII. For example, "a.b" passes, while
// ".ab", "Ab1" and "ab" fail.
bool ValidUsername(std::string_view s) {
  if (s.size() < 3 || s.size() > 50) return false;
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace kestrelon::auth
