// Request bodies: at most 1 MiB of JSON, unknown members refused, an empty
// body accepted with every field left empty; anything else is 400 "invalid
// request body".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/manager/errors.h"

namespace kestrelon::appliance::manager {

inline constexpr size_t kMaxBodyBytes = 1 << 20;

// One member of the body: a text or an integer target.
struct BodyField {
  std::string_view name;
  std::string* text = nullptr;
  int64_t* number = nullptr;
};

// Fills the targets from the body; the refusal when it does not decode.
std::optional<Problem> DecodeBody(std::string_view body, const std::vector<BodyField>& fields);

}  // namespace kestrelon::appliance::manager
