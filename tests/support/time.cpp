/*
 * Turns literal instants and dates in tests into values, printing the bad text and aborting when
 * parsing fails, so a typo never passes as a value.
 */
#include "support/time.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrelon::testing {

Instant At(std::string_view s) {
  auto t = ParseRFC3339(s);
  if (!t) {
    std::fprintf(stderr, "bad test instant %s\n", std::string(s).c_str());
    std::abort();
  }
  return *t;
}

Date Day(std::string_view s) {
  auto d = ParseDate(s);
  if (!d) {
    std::fprintf(stderr, "bad test date %s\n", std::string(s).c_str());
    std::abort();
  }
  return *d;
}

}  // namespace kestrelon::testing
