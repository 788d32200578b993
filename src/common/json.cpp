/*
 * Implements the JSON helpers on nlohmann::json: number shortening, empty-member omission,
 * case-insensitive lookup, parsing without exceptions, and two encoders that dump compactly and
 * then rewrite a fixed set of characters.
 */
#include "common/json.h"

#include <cmath>

#include "common/text.h"

namespace kestrelon {

Json NumberJson(double v) {
  // Whole finite values under 9e15 in magnitude become int64 and print without a fraction: 3.0
  // gives 3, while 2.5 and 1e16 stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

JsonObject& JsonObject::OmitEmpty(std::string_view key, Json v) {
  // v == 0 compares numerically, so both 0 and 0.0 count as empty.
  bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
               (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) || (v.is_array() && v.empty()) ||
               (v.is_object() && v.empty());
  if (!empty) Set(key, std::move(v));
  return *this;
}

Json ListOrNull(Json list) {
  if (list.is_array() && list.empty()) return nullptr;
  return list;
}

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins. Otherwise the first member, in stored order, that EqualFold matches is
  // returned.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::optional<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
std::string Escape(std::string s) {
  std::string out;
  out.reserve(s.size());
  // A compact dump emits these characters only inside strings and keys, so rewriting the whole
  // text changes string contents alone.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string EncodeCanonical(const nlohmann::json& v) {
  // ensure_ascii is off and invalid UTF-8 is replaced instead of throwing. This differs from
  // EncodeEscaped only in taking the sorted-key json type.
  return Escape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeEscaped(const Json& v) {
  return Escape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kestrelon
