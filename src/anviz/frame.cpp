/*
 * Builds request and reply frames and converts the clock's six-byte date-time. A frame is STX, a
 * four-byte big-endian device code, the command (for a reply, the command plus 0x80 and then a
 * return code), a two-byte big-endian payload length, the payload, and a CRC16 over all the
 * preceding bytes, stored low byte first. The error sentinels are function-local statics created
 * on first use, so every caller compares against the same object.
 */
#include <algorithm>
#include <chrono>

#include "anviz/anviz.h"

namespace kestrelon::anviz {
namespace {

// Writes the low `bytes` bytes of v, most significant first; for example, v = 0x1234 with bytes =
// 4 appends 00 00 12 34.
void PutBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendChecksum(std::vector<uint8_t>& frame) {
  uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));  // low byte first
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

}  // namespace

const Error& ErrProtocol() {
  static const Error e = Error::Sentinel("anviz protocol error");
  return e;
}

const Error& ErrNetwork() {
  static const Error e = Error::Sentinel("anviz network error");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("i/o timeout");
  return e;
}

std::vector<uint8_t> BuildRequest(uint32_t device_code, uint8_t command, std::string_view payload) {
  std::vector<uint8_t> frame;
  frame.reserve(10 + payload.size());
  frame.push_back(kSTX);
  PutBE(frame, device_code, 4);
  frame.push_back(command);
  // The length field keeps only the low 16 bits of the payload size.
  PutBE(frame, payload.size() & 0xFFFF, 2);
  frame.insert(frame.end(), payload.begin(), payload.end());
  AppendChecksum(frame);
  return frame;
}

std::vector<uint8_t> BuildReply(uint32_t device_code, uint8_t command, uint8_t return_code, std::string_view payload) {
  std::vector<uint8_t> frame;
  frame.reserve(11 + payload.size());
  frame.push_back(kSTX);
  PutBE(frame, device_code, 4);
  frame.push_back(static_cast<uint8_t>(command + 0x80));
  frame.push_back(return_code);
  PutBE(frame, payload.size() & 0xFFFF, 2);
  frame.insert(frame.end(), payload.begin(), payload.end());
  AppendChecksum(frame);
  return frame;
}

// Fields out of range roll over instead of failing. Month 13 becomes January of the next year, and
// month 0 becomes December of the year before. Day 0 is the last day of the month before, and hour
// 25 is 01:00 of the next day. Years run from 2000 to 2255.
Instant DecodeDateTime(const std::array<uint8_t, 6>& b) {
  using namespace std::chrono;
  // year_month arithmetic carries surplus months into the year; surplus days,
  // hours, minutes and seconds simply add up.
  year_month ym = year{2000 + b[0]} / January + months{static_cast<int>(b[1]) - 1};
  sys_days day = sys_days{ym / 1} + days{static_cast<int>(b[2]) - 1};
  // Whole seconds first: in nanoseconds the largest fields would overflow.
  sys_seconds t = day + hours{b[3]} + minutes{b[4]} + seconds{b[5]};
  return Instant{std::min(t, kLatestClockTime)};
}

// This is the inverse for wall-clock times. The year is stored as year minus 2000 in one byte, so
// only the years 2000 to 2255 survive a round trip, and the fraction of a second is dropped by
// floor.
std::array<uint8_t, 6> EncodeDateTime(LocalTime t) {
  using namespace std::chrono;
  local_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  return {static_cast<uint8_t>(static_cast<int>(ymd.year()) - 2000),
          static_cast<uint8_t>(static_cast<unsigned>(ymd.month())),
          static_cast<uint8_t>(static_cast<unsigned>(ymd.day())),
          static_cast<uint8_t>(hms.hours().count()),
          static_cast<uint8_t>(hms.minutes().count()),
          static_cast<uint8_t>(hms.seconds().count())};
}

}  // namespace kestrelon::anviz
