/*
 * Decodes a JSON request body into targets supplied by the caller. DecodeBody checks the size and
 * the top-level shape, then for each member finds a field with Match and writes the value with
 * Store. The first unknown member or mistyped value refuses the whole body, though targets written
 * before it keep their new values.
 */
#include "appliance/manager/body.h"

#include <limits>

#include "common/text.h"

namespace kestrelon::appliance::manager {

namespace {

// An exact name wins; a case-insensitive match is tried only when no field has exactly that name.
const BodyField* Match(const std::vector<BodyField>& fields, const std::string& key) {
  for (const auto& f : fields) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

bool Store(const BodyField& f, const Json& v) {
  // A JSON null leaves the target as it was.
  if (v.is_null()) return true;
  if (f.text != nullptr) {
    if (!v.is_string()) return false;
    *f.text = v.get<std::string>();
    return true;
  }
  if (v.is_number_unsigned()) {
    // Unsigned values above the int64 maximum, such as 2^63, are refused rather than wrapped to a
    // negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *f.number = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (!v.is_number_integer()) return false;
  *f.number = v.get<int64_t>();
  return true;
}

}  // namespace

std::optional<Problem> DecodeBody(std::string_view body, const std::vector<BodyField>& fields) {
  const Problem invalid = Problem::HTTP(400, "invalid request body");
  if (body.size() > kMaxBodyBytes) return invalid;
  if (TrimSpace(body).empty()) return std::nullopt;
  auto j = ParseJson(body);
  // A top-level null is accepted like an empty body; arrays, strings and numbers are refused.
  if (!j || !(j->is_object() || j->is_null())) return invalid;
  if (j->is_null()) return std::nullopt;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const BodyField* f = Match(fields, it.key());
    if (f == nullptr || !Store(*f, it.value())) return invalid;
  }
  return std::nullopt;
}

}  // namespace kestrelon::appliance::manager
