/*
 * Makes random version 4 UUIDs and turns each accepted spelling of a UUID into lower-case
 * 8-4-4-4-12 text, so identifiers compare byte for byte.
 */
#include "common/uuid.h"

#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon {

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Byte 6 keeps its low nibble and gets 4 as its high nibble (the version); byte 8 gets binary 10
  // as its top two bits (the variant).
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::optional<std::string> ParseUUID(std::string_view s) {
  // Prefix and braces are stripped only at exactly the lengths they add to the 36-character form.
  if (s.size() == 45 && AsciiLower(s.substr(0, 9)) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace kestrelon
