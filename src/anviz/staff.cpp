/*
 * Decodes staff-download payloads whose record size depends on the firmware. ParseStaff picks the
 * layout whose record size makes the payload length come out exactly, and DecodeStaff reads the
 * user code, the password, card and fingerprint flags, and the name. Names pass through
 * sanitizeDisplayName, which keeps only ASCII letters, digits, space, apostrophe, hyphen and dot,
 * and returns an empty name when too few characters survive.
 */
#include <algorithm>

#include "anviz/anviz.h"
#include "anviz/bytes.h"
#include "common/text.h"

namespace kestrelon::anviz {
namespace {

// Where the fields of each staff record size lie.
struct StaffLayout {
  size_t size;
  size_t card_len;  // card bytes start at 8
  size_t name_at;
  size_t name_len;
  bool utf16;
  size_t fingers_at;
};

// For a given count, the three sizes give three different payload lengths, so at most one layout
// can match.
constexpr StaffLayout kLayouts[] = {
    {40, 4, 12, 20, true, 35},
    {30, 4, 12, 10, false, 25},
    {27, 3, 11, 10, false, 24},
};

bool AllBytes(const uint8_t* p, size_t n, uint8_t v) {
  return std::all_of(p, p + n, [v](uint8_t b) { return b == v; });
}

// UTF-16 little-endian up to the first zero unit; an unpaired surrogate
// becomes U+FFFD.
std::string DecodeUTF16LE(const uint8_t* p, size_t n) {
  std::vector<char16_t> units;
  // A trailing odd byte is ignored. For example, the pair D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600.
  for (size_t i = 0; i + 1 < n; i += 2) {
    char16_t u = ReadLE16(p + i);
    if (u == 0) break;
    units.push_back(u);
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      AppendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

std::string_view TrimNUL(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Width of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (each such byte then counts as one replacement character).
size_t ValidSequenceWidth(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  // Lead bytes 0x80 to 0xC1 and 0xF5 and above fall through to 0. cont checks the bounds, so a
  // sequence cut off at the end of s is invalid.
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool Keep(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
         c == '-' || c == '.';
}

StaffInfo DecodeStaff(const uint8_t* r, const StaffLayout& l) {
  StaffInfo s;
  s.UserCode = ReadBE(r, 5);
  // A password is absent when its three bytes are all 0xFF. A card is absent when its bytes are
  // all 0xFF or all 0x00.
  s.HasPassword = !AllBytes(r + 5, 3, 0xFF);
  s.HasCard = !AllBytes(r + 8, l.card_len, 0xFF) && !AllBytes(r + 8, l.card_len, 0x00);
  if (l.utf16) {
    s.Name = sanitizeDisplayName(DecodeUTF16LE(r + l.name_at, l.name_len));
  } else {
    s.Name = sanitizeDisplayName(TrimNUL({reinterpret_cast<const char*>(r + l.name_at), l.name_len}));
  }
  // The fingerprint flags are the low 10 bits of a little-endian 16-bit word.
  s.HasFingerprint = (ReadLE16(r + l.fingers_at) & 0x03FF) != 0;
  return s;
}

}  // namespace

// Each valid sequence and each invalid byte counts as one character, while NULs are skipped
// entirely. The name is dropped when more than half of the counted characters were removed. For
// example, "José" counts 4 and keeps "Jos" (3), so it survives as "Jos". A name made only of CJK
// characters keeps nothing and becomes empty. Empty input stays empty.
std::string sanitizeDisplayName(std::string_view text) {
  std::string kept;
  size_t counted = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = ValidSequenceWidth(text, i);
    if (w == 0) {  // an invalid byte: one counted, dropped replacement character
      ++counted;
      ++i;
      continue;
    }
    char c = text[i];
    i += w;
    if (w == 1 && c == '\0') continue;
    ++counted;
    if (w == 1 && Keep(c)) kept += c;
  }
  if (counted > 2 * kept.size()) return {};
  return std::string(TrimSpace(kept));
}

Result<std::vector<StaffInfo>> ParseStaff(std::string_view payload) {
  std::vector<StaffInfo> out;
  if (payload.empty()) return out;
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  size_t count = p[0];
  // A count of 0 returns no staff, even if more bytes follow.
  if (count == 0) return out;
  for (const StaffLayout& l : kLayouts) {
    if (payload.size() != 1 + count * l.size) continue;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(DecodeStaff(p + 1 + i * l.size, l));
    return out;
  }
  // This error covers any length that matches no layout, whether it is too short or too long.
  return Fail(Error::WrapText("truncated staff payload", ErrProtocol()));
}

}  // namespace kestrelon::anviz
