// Instants and dates written as text in tests (a malformed one aborts).
#pragma once

#include <string_view>

#include "common/time.h"

namespace kestrelon::testing {

Instant At(std::string_view rfc3339);
Date Day(std::string_view yyyy_mm_dd);

}  // namespace kestrelon::testing
