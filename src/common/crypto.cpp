/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, PBKDF2 and random bytes, codes base64 by hand in
 * padded, raw and URL-safe forms, and hashes passwords with libcrypt's reentrant bcrypt. The two
 * unpadded decoders rewrite their input as padded standard base64 and pass it to Base64Decode, so
 * every decoding rule lives in one place. BcryptVerify re-hashes with the stored hash as the salt
 * setting and compares through SecureEqual.
 */
#include "common/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

#include "common/text.h"

namespace kestrelon {

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // out is sized for the largest digest, and len reports how many bytes HMAC wrote (32 for
  // SHA-256), which bounds the returned string.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, int length) {
  std::string out(static_cast<size_t>(length), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), length, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A failed generator throws rather than handing back the zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

namespace {
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each full 3-byte group becomes four 6-bit indexes into alpha, and a trailing 1 or 2 bytes yield
// 2 or 3 characters, plus "==" or "=" when pad is set. Example: "Ma" gives v=0x4D6100, indexes 19,
// 22, 4, so "TWE" then "=".
std::string B64(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = u(i) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) { return B64(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return B64(data, kURL, false); }
std::string Base64RawEncode(std::string_view data) { return B64(data, kStd, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  // Only padded standard base64 is accepted: the length is a multiple of four, '=' may sit only in
  // the last two places, and no data character may follow one.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned v = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c == '=') {
      if (i < text.size() - 2) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    // strchr would match kStd's terminating NUL, so a NUL input character is refused explicitly.
    const char* p = std::strchr(kStd, c);
    if (c == '\0' || p == nullptr) return std::nullopt;
    d = static_cast<int>(p - kStd);
    // Each character adds 6 bits, and once 8 or more are pending the top byte is emitted. Bits
    // left over by a padded group are dropped.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

namespace {
std::optional<std::string> DecodeUnpadded(std::string_view text, bool url) {
  // A length of 1 mod 4 cannot carry a whole byte. Lengths of 2 or 3 mod 4 get two or one '='
  // appended. URL mode refuses '+' and '/' and maps '-' and '_' onto them.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  for (char& c : padded) {
    if (c == '=') return std::nullopt;
    if (url) {
      if (c == '+' || c == '/') return std::nullopt;
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
  }
  padded.append((4 - padded.size() % 4) % 4, '=');
  return Base64Decode(padded);
}
}  // namespace

std::optional<std::string> Base64RawDecode(std::string_view text) { return DecodeUnpadded(text, false); }
std::optional<std::string> Base64URLDecode(std::string_view text) { return DecodeUnpadded(text, true); }

bool SecureEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads every byte whatever the first difference is, and only the length check
  // returns early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> BcryptHash(std::string_view password, int cost) {
  // Sixteen random bytes seed crypt_gensalt_rn, which builds the "$2b$" setting for the cost. An
  // unusable cost makes it return nullptr.
  std::string rnd = RandomBytes(16);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), rnd.data(), static_cast<int>(rnd.size()), salt,
                       sizeof salt) == nullptr) {
    return std::nullopt;
  }
  crypt_data data{};
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  // libcrypt reports failure as nullptr or as a string starting with '*'.
  if (h == nullptr || h[0] == '*') return std::nullopt;
  return std::string(h);
}

bool BcryptVerify(std::string_view password, const std::string& hash) {
  if (hash.size() < 7 || hash[0] != '$') return false;
  crypt_data data{};
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), hash.c_str(), &data, sizeof data);
  if (h == nullptr || h[0] == '*') return false;
  return SecureEqual(h, hash);
}

}  // namespace kestrelon
