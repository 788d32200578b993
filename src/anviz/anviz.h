// Client for Anviz time clocks: the framed binary request/reply protocol over
// TCP, and the pure decoders of its attendance-record and staff payloads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::anviz {

// Clock times on the wire are whole seconds counted from 2000-01-02 00:00:00
// (the second of January, not the first).
inline constexpr std::chrono::sys_seconds Epoch{
    std::chrono::sys_days{std::chrono::year{2000} / std::chrono::January / 2}};

// The latest time DecodeDateTime returns. Its largest fields reach the year
// 2276, past the last instant a nanosecond count can hold (April 2262); such a
// clock time is held here, which leaves room for any zone offset and still
// reads as a clock far off the current time.
inline constexpr std::chrono::sys_seconds kLatestClockTime{
    std::chrono::sys_days{std::chrono::year{2262} / std::chrono::January / 1}};

// Used when a time-out of zero or less is given.
inline constexpr std::chrono::seconds kDefaultTimeout{8};

// Command codes.
inline constexpr uint8_t kCmdGetSN = 0x24;
inline constexpr uint8_t kCmdGetDateTime = 0x38;
inline constexpr uint8_t kCmdSetDateTime = 0x39;
inline constexpr uint8_t kCmdGetRecordInfo = 0x3C;
inline constexpr uint8_t kCmdDownloadRecords = 0x40;
inline constexpr uint8_t kCmdDownloadStaffOld = 0x42;
inline constexpr uint8_t kCmdClearNewRecords = 0x4E;
inline constexpr uint8_t kCmdDownloadStaff = 0x72;

inline constexpr uint8_t kSTX = 0xA5;
inline constexpr size_t kRecordSize = 14;
inline constexpr size_t kRecordBatch = 25;
inline constexpr size_t kStaffBatch = 8;      // with 0x72
inline constexpr size_t kStaffBatchOld = 12;  // with 0x42

// One attendance punch as the clock reports it.
struct Record {
  uint64_t UserCode = 0;  // 40 bits on the wire
  // The clock's own local wall time, carried as if it were UTC.
  Instant PunchedAt{};
  uint8_t Backup = 0;
  uint8_t Type = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

// One enrolled user as the clock reports it.
struct StaffInfo {
  uint64_t UserCode = 0;
  std::string Name;  // sanitised; may be empty
  bool HasPassword = false;
  bool HasCard = false;
  bool HasFingerprint = false;

  friend bool operator==(const StaffInfo&, const StaffInfo&) = default;
};

// The six counters of the record-information reply, in reply order.
struct RecordInfo {
  std::array<int64_t, 6> Counters{};

  int64_t Users() const { return Counters[0]; }       // enrolled users
  int64_t AllRecords() const { return Counters[4]; }  // records held
  int64_t NewRecords() const { return Counters[5]; }  // records not yet cleared
};

// What a batched download gathered, with the error that ended it early (the
// items gathered before the error are kept).
template <class T>
struct Download {
  std::vector<T> items;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Errors of the client. Every protocol failure (bad frame, short payload)
// has ErrProtocol() as its cause; every connect/read/write failure has
// ErrNetwork() as its cause, or ErrTimeout() when a deadline passed.
const Error& ErrProtocol();
const Error& ErrNetwork();
const Error& ErrTimeout();

// ---- Codec (pure) ----

// CRC-16/MCRF4XX: reflected polynomial 0x8408, initial 0xFFFF, no final XOR.
uint16_t Crc16(std::string_view bytes);
uint16_t Crc16(const uint8_t* data, size_t n);

// The request frame: 0xA5, device code, command, length, payload, checksum.
std::vector<uint8_t> BuildRequest(uint32_t device_code, uint8_t command, std::string_view payload = {});

// Builds a reply frame as a clock sends it (used by the simulator and tests).
std::vector<uint8_t> BuildReply(uint32_t device_code, uint8_t command, uint8_t return_code,
                                std::string_view payload = {});

// Decodes a record-list payload; extra trailing bytes are ignored.
Result<std::vector<Record>> ParseRecords(std::string_view payload);
// Decodes a staff-list payload; the record size (40, 30 or 27 bytes) is the
// first that makes the length exactly 1 + count * size.
Result<std::vector<StaffInfo>> ParseStaff(std::string_view payload);

// Keeps ASCII letters, digits, space, apostrophe, hyphen and full stop; gives
// an empty name when more than half of the counted characters were dropped.
std::string sanitizeDisplayName(std::string_view text);

// The wall-time bytes of a date-time payload (year - 2000, month, day, hour,
// minute, second) to a timestamp labelled UTC; out-of-range fields are
// normalised by calendar arithmetic (month 13 is January of the next year),
// and a result after kLatestClockTime is kLatestClockTime.
Instant DecodeDateTime(const std::array<uint8_t, 6>& b);
std::array<uint8_t, 6> EncodeDateTime(LocalTime t);

// ---- Socket client ----

// One TCP connection to one clock; used by one task at a time.
class Client {
 public:
  Client() = default;
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  uint32_t DeviceCode = 0;
  std::string Addr;
  std::chrono::nanoseconds Timeout{kDefaultTimeout};  // deadline of one exchange

  bool connected() const { return fd_ >= 0; }

  // Closes the connection if there is one; harmless when called again.
  Status Close();

  // 0x38: the clock's wall time, labelled UTC.
  Result<Instant> GetDateTime();
  // 0x39: sets the clock to the calendar fields of t (pass site-local time).
  Status SetDateTime(LocalTime t);
  Status SetDateTime(Instant t, const Zone& zone);
  // 0x24: the serial number text.
  Result<std::string> GetSN();
  // 0x3C: the six counters.
  Result<RecordInfo> GetRecordInfo();
  // Reads the counters and downloads as many new records as they announce,
  // in batches of 25, in the order received.
  Download<Record> DownloadNewRecords();
  // 0x4E: the clock may forget the first n new records.
  Status ClearNewRecords(int64_t n);
  // Enrolled users with 0x72 in batches of 8, or, when that fails at any
  // point, from the start again with 0x42 in batches of 12.
  Download<StaffInfo> DownloadEmployees();

  // The request frame of this client's device code.
  std::vector<uint8_t> BuildRequest(uint8_t command, std::string_view payload = {}) const;

  // One request/reply exchange under one deadline; returns the reply payload.
  Result<std::string> Exchange(uint8_t command, std::string_view payload = {});

 private:
  friend Result<Client> Dial(std::string_view address, uint32_t device_code, std::chrono::nanoseconds timeout);

  Download<Record> downloadRecords(int64_t total);
  Download<StaffInfo> downloadStaff(uint8_t command, int64_t total, size_t max);

  int fd_ = -1;
};

// Opens a TCP connection to "host:port" (IPv6 hosts in brackets) within the
// time-out (zero or less means 8 seconds); the client's exchange time-out is
// the same value.
Result<Client> Dial(std::string_view address, uint32_t device_code, std::chrono::nanoseconds timeout);

}  // namespace kestrelon::anviz
