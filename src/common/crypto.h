// SHA-256, HMAC-SHA-256, PBKDF2, bcrypt and the cryptographic random source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, int length);
std::string RandomBytes(size_t n);
std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);  // no padding
std::string Base64RawEncode(std::string_view data);  // standard alphabet, no padding
std::optional<std::string> Base64Decode(std::string_view text);
// Unpadded base64 in the standard or the URL alphabet; nullopt when malformed.
std::optional<std::string> Base64RawDecode(std::string_view text);
std::optional<std::string> Base64URLDecode(std::string_view text);
// Constant-time comparison.
bool SecureEqual(std::string_view a, std::string_view b);

// bcrypt "$2b$" hash at the given cost; nullopt when hashing fails.
std::optional<std::string> BcryptHash(std::string_view password, int cost);
bool BcryptVerify(std::string_view password, const std::string& hash);

}  // namespace kestrelon
