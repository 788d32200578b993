// UUID version 4 generation and parsing to the canonical lower-case text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

std::string NewUUID();
// Accepts the 36-character form (any case), "urn:uuid:" and braced forms and
// 32 bare hex digits; returns the canonical lower-case text.
std::optional<std::string> ParseUUID(std::string_view text);
inline bool IsUUID(std::string_view text) { return ParseUUID(text).has_value(); }

}  // namespace kestrelon
