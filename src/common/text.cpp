/*
 * Walks UTF-8 one code point at a time through Decode, which all the Unicode-aware helpers share.
 * An invalid byte comes back as U+FFFD of width 1, so callers can tell it from a real U+FFFD
 * (width 3) and choose to keep, replace, escape or reject it. Case mapping uses ASCII arithmetic
 * below 0x80 and a process-wide C.UTF-8 locale above it. The rest are byte-level helpers for
 * strict integers, hex, splitting and affixes.
 */
#include "common/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

namespace kestrelon {

namespace {

// Decodes one code point at s[i]; invalid bytes decode as U+FFFD of width 1.
char32_t Decode(std::string_view s, size_t i, size_t& width) {
  // Lead bytes C0 and C1, overlong 3- and 4-byte forms, surrogates D800–DFFF, values above 10FFFF
  // and truncated sequences all fail the checks and fall through to U+FFFD, since cont() also
  // checks bounds. Example: C3 A9 gives U+00E9 with width 2.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  width = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(i + 1)) {
    width = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      width = 3;
      return v;
    }
  }
  if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      width = 4;
      return v;
    }
  }
  return 0xFFFD;
}

// Matches the ASCII white space characters plus U+0085, U+00A0 and the listed Unicode separators.
// U+2000–U+200A fall to the range check in default.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

locale_t Utf8Locale() {
  // Created once. If C.UTF-8 cannot be loaded it is (locale_t)0, and non-ASCII code points then
  // map to themselves.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t LowerCP(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (locale_t l = Utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
  return c;
}

char32_t UpperCP(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (locale_t l = Utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
  return c;
}

template <class F>
std::string MapCP(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t c = Decode(s, i, w);
    // Invalid bytes pass through unchanged, so case mapping never adds U+FFFD. A genuine U+FFFD
    // decodes with width 3 and is mapped like any other code point.
    if (c == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      AppendUTF8(out, f(c));
    }
    i += w;
  }
  return out;
}

}  // namespace

// Example: U+00E9 gives 0xC0|0x03 and 0x80|0x29, which is C3 A9. The caller must pass a valid code
// point.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // The 128-bit accumulator and the stop at INT64_MAX+1 keep any number of digits from
  // overflowing. The extra one admits "-9223372036854775808", and the same digits without the
  // minus are refused below.
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    if (!IsSpace(Decode(s, start, w))) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // step back to the start of the previous code point
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t w;
    char32_t c = Decode(s, k, w);
    // When k plus the decoded width misses end, the tail is not one whole code point and trimming
    // stops. Example: "a" then E3 80 80 (U+3000): k steps back from 3 to 1, width 3 reaches 4, so
    // end becomes 1.
    if (k + w != end || !IsSpace(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  size_t w;
  return IsSpace(Decode(s, 0, w));
}

std::string ToLower(std::string_view s) { return MapCP(s, LowerCP); }
std::string ToUpper(std::string_view s) { return MapCP(s, UpperCP); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ca = Decode(a, i, wa), cb = Decode(b, j, wb);
    // A pair matches when equal, or equal after lower-casing, or equal after upper-casing, which
    // covers pairs that fold together in one direction only. The byte widths of the two sides may
    // differ.
    if (ca != cb && LowerCP(ca) != LowerCP(cb) && UpperCP(ca) != UpperCP(cb)) return false;
    i += wa;
    j += wb;
  }
  // Both texts must be fully consumed, so a proper prefix never compares equal.
  return i == a.size() && j == b.size();
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  // Each invalid byte counts as one code point.
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    Decode(s, i, w);
    i += w;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t c = Decode(s, i, w);
    // A decoded U+FFFD is accepted only when it is the literal three-byte encoding EF BF BD.
    if (c == 0xFFFD && !(w == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += w;
  }
  return true;
}

std::string StorableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t c = Decode(s, i, w);
    // Example: "a", FF, "b", NUL becomes "a", EF BF BD, "b". Valid sequences are copied byte for
    // byte.
    if (c == 0xFFFD && w == 1) {
      AppendUTF8(out, 0xFFFD);
    } else if (c != 0) {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t c = Decode(s, i, w);
    // Invalid bytes, the remaining controls below 0x20 and 0x7F print as \xNN. Valid printable
    // UTF-8 is copied as is.
    bool invalid = c == 0xFFFD && w == 1;
    if (invalid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

std::string HexEncode(std::string_view bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, in lower-case digits: byte 0xAB becomes "ab".
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Every separator ends a piece, so "" gives {""} and "a,,b," gives {"a","","b",""}.
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// substr clamps to the length of s, so a prefix longer than s compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace kestrelon
