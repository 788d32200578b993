// The JSON encoding rules shared by records, API answers and logs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace kestrelon {

// Ordered: members are written in the order they are set.
using Json = nlohmann::ordered_json;

inline Json TimeJson(Instant t) { return FormatRFC3339(t); }
inline Json DateJson(Date d) { return FormatRFC3339(DateInstant(d)); }
// A number in its shortest form: a whole-valued float is written as an integer.
Json NumberJson(double v);

template <class T>
Json OptJson(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, Instant>) {
    return TimeJson(*v);
  } else if constexpr (std::is_same_v<T, Date>) {
    return DateJson(*v);
  } else {
    return Json(*v);
  }
}

// Builds an object in member order; the *OmitEmpty setters leave a member out
// when it is absent, the empty text, zero, false or an empty list.
class JsonObject {
 public:
  JsonObject& Set(std::string_view key, Json v) {
    j_[std::string(key)] = std::move(v);
    return *this;
  }
  template <class T>
  JsonObject& SetOpt(std::string_view key, const std::optional<T>& v) {
    return Set(key, OptJson(v));
  }
  JsonObject& OmitEmpty(std::string_view key, Json v);
  template <class T>
  JsonObject& OmitEmptyOpt(std::string_view key, const std::optional<T>& v) {
    if (v) OmitEmpty(key, OptJson(v));
    return *this;
  }
  Json Take() { return std::move(j_); }

 private:
  Json j_ = Json::object();
};

// An unpaged list that is empty is written as null.
Json ListOrNull(Json list);

// Case-insensitive member lookup (the reference decoder matches keys ignoring
// case, an exact match first); nullptr when absent.
const Json* FindMember(const Json& obj, std::string_view key);

// Parses a request body; nullopt on malformed JSON.
std::optional<Json> ParseJson(std::string_view text);

// The fixed byte encoding used where bytes are hashed or signed: keys sorted,
// '<', '>' and '&' (and U+2028, U+2029) written as \u escapes.
std::string EncodeCanonical(const nlohmann::json& v);
// The same escaping applied to an already ordered value, keys left in order.
std::string EncodeEscaped(const Json& v);

}  // namespace kestrelon
