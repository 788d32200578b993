// Parameters that need a text form of their own: arrays. A whole list travels
// as one parameter (an array literal), cast in the statement: $1::text[],
// $1::uuid[], $1::bigint[].
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrelon::db {

namespace params_detail {

inline void AppendElement(std::string& out, std::string_view text) {
  // Quoted, so that commas, braces, blanks, an empty text and the word NULL
  // stay plain text; inside quotes only '"' and '\' need a backslash.
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

inline void AppendElement(std::string& out, bool b) { out += b ? "t" : "f"; }

template <std::integral I>
requires(!std::same_as<I, bool>) void AppendElement(std::string& out, I v) { out += std::to_string(v); }

template <class T>
void AppendElement(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "NULL";
    return;
  }
  AppendElement(out, *v);
}

}  // namespace params_detail

// A PostgreSQL array literal of a list of texts (UUIDs included), integers,
// booleans or optionals of them (an empty optional is a NULL element).
template <class Range>
std::string ArrayParam(const Range& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    using Item = std::remove_cvref_t<decltype(item)>;
    if constexpr (std::is_convertible_v<const Item&, std::string_view>) {
      params_detail::AppendElement(out, std::string_view(item));
    } else {
      params_detail::AppendElement(out, item);
    }
  }
  return out + "}";
}

}  // namespace kestrelon::db
