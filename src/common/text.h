// Text helpers with the exact behaviour the system relies on: strict integer
// parsing, Unicode-aware trimming and lower-casing, quoting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

// A base-10 integer exactly as given: optional sign, digits, nothing else
// (" 30" is not a number). nullopt when malformed or out of range.
std::optional<int64_t> ParseInt(std::string_view s);

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Whether the first code point is Unicode white space (false for "").
bool StartsWithSpace(std::string_view s);
// Unicode-aware lower case (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
// Case-insensitive comparison under simple Unicode folding.
bool EqualFold(std::string_view a, std::string_view b);
// Appends one code point as UTF-8.
void AppendUTF8(std::string& out, char32_t c);
// Number of code points of a UTF-8 text.
size_t CountCodePoints(std::string_view s);
bool ValidUTF8(std::string_view s);
// The text with every byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD and every NUL dropped: storable as a database text
// whatever a client sent (a header field may carry any octet).
std::string StorableText(std::string_view s);

// A double-quoted text with escapes (the "%q" of the messages).
std::string Quote(std::string_view s);
// "0x%02x".
std::string Hex2(unsigned v);
std::string HexEncode(std::string_view bytes);

std::vector<std::string> Split(std::string_view s, char sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

}  // namespace kestrelon
