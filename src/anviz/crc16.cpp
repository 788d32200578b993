/*
 * Computes a 16-bit CRC with the reflected polynomial 0x8408, a starting value of 0xFFFF and no
 * final XOR, using a 256-entry table built at compile time.
 */
#include <array>

#include "anviz/anviz.h"

namespace kestrelon::anviz {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t Crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0xFFFF;
  // For each byte, the low byte of crc XORed with the input picks a table entry, which is XORed
  // with crc shifted right by 8. Empty input returns 0xFFFF.
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t Crc16(std::string_view bytes) { return Crc16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

}  // namespace kestrelon::anviz
