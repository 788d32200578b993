// Byte-order helpers of the clock codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrelon::anviz {

inline uint64_t ReadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

inline uint16_t ReadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace kestrelon::anviz
