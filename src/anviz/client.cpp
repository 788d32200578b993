/*
 * Runs request and reply exchanges with a clock over a single TCP socket. Dial connects within a
 * timeout and returns a Client that owns the descriptor; the move operations hand the descriptor
 * over and leave -1 behind, so only one object ever closes it. Exchange writes a framed request
 * and then reads the reply in stages under one deadline, checking the start byte, device code,
 * acknowledgement, checksum and return code before it returns the payload. The typed getters,
 * setters and batched download loops are built on Exchange, so they share its deadline and its
 * error kinds.
 */
#include <algorithm>
#include <utility>

#include "anviz/anviz.h"
#include "anviz/bytes.h"
#include "anviz/net.h"
#include "common/text.h"

namespace kestrelon::anviz {
namespace {

std::unexpected<Error> ProtocolError(std::string text) { return Fail(Error::WrapText(std::move(text), ErrProtocol())); }

// A zero or negative timeout falls back to kDefaultTimeout, so a Client whose Timeout was never
// set still bounds every call.
std::chrono::nanoseconds Effective(std::chrono::nanoseconds timeout) {
  return timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::nanoseconds{kDefaultTimeout};
}

}  // namespace

// The timeout is normalised once and stored, and the connect deadline is measured from now; if the
// connect fails no Client is made, so there is nothing to close.
Result<Client> Dial(std::string_view address, uint32_t device_code, std::chrono::nanoseconds timeout) {
  timeout = Effective(timeout);
  auto fd = net::Connect(address, net::Clock::now() + timeout);
  if (!fd) return Fail(fd.error());
  Client c;
  c.fd_ = *fd;
  c.DeviceCode = device_code;
  c.Addr = std::string(address);
  c.Timeout = timeout;
  return c;
}

// The descriptor moves over and other.fd_ becomes -1, so the Close in other's destructor returns
// at once without touching the socket.
Client::Client(Client&& other) noexcept
    : DeviceCode(other.DeviceCode),
      Addr(std::move(other.Addr)),
      Timeout(other.Timeout),
      fd_(std::exchange(other.fd_, -1)) {}

// The self-move check matters: without it, Close would shut the very socket that is about to be
// kept.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // The old socket is done with; a failed close leaves nothing to undo.
    (void)Close();
    DeviceCode = other.DeviceCode;
    Addr = std::move(other.Addr);
    Timeout = other.Timeout;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A destructor has nobody to report a failed close to.
Client::~Client() { (void)Close(); }

// fd_ is reset to -1 before the close runs, so a second Close, the destructor or a later
// move-assign does nothing, even when the first close failed.
Status Client::Close() {
  if (fd_ < 0) return {};
  return net::CloseFd(std::exchange(fd_, -1), Addr);
}

std::vector<uint8_t> Client::BuildRequest(uint8_t command, std::string_view payload) const {
  return anviz::BuildRequest(DeviceCode, command, payload);
}

// The reply buffer starts at 9 bytes: 7 header bytes (STX, four-byte device code, acknowledgement,
// return code) and then the two length bytes.
Result<std::string> Client::Exchange(uint8_t command, std::string_view payload) {
  if (fd_ < 0) return Fail(Error::WrapText("not connected", ErrNetwork()));
  // One deadline covers writing the request and reading the whole reply.
  const net::Deadline deadline = net::Clock::now() + Effective(Timeout);
  std::vector<uint8_t> frame = BuildRequest(command, payload);
  if (auto w = net::WriteAll(fd_, frame.data(), frame.size(), deadline, Addr); !w) return Fail(w.error());

  // Header, length, payload and checksum are read one after the other, so a
  // reply is refused on its header before anything more of it is read.
  std::vector<uint8_t> reply(9);
  if (auto r = net::ReadFull(fd_, reply.data(), 7, deadline, Addr); !r) return Fail(r.error());
  if (reply[0] != kSTX) return ProtocolError("bad STX");
  // The device code sits in bytes 1 to 4, most significant first, just as BuildRequest writes it.
  if (uint32_t got = static_cast<uint32_t>(ReadBE(&reply[1], 4)); got != DeviceCode) {
    return ProtocolError("device id mismatch: got " + std::to_string(got) + " want " + std::to_string(DeviceCode));
  }
  // The acknowledgement is the command plus 0x80, wrapped to a byte; for example, command 0x38
  // expects 0xB8.
  if (reply[5] != static_cast<uint8_t>(command + 0x80)) return ProtocolError("unexpected ACK " + Hex2(reply[5]));
  if (auto r = net::ReadFull(fd_, &reply[7], 2, deadline, Addr); !r) return Fail(r.error());
  // The length is a big-endian 16-bit value, so n is at most 65535. The buffer grows to hold 9 + n
  // + 2 bytes: header, payload and two checksum bytes.
  size_t n = ReadBE(&reply[7], 2);
  reply.resize(9 + n + 2);
  if (auto r = net::ReadFull(fd_, &reply[9], n + 2, deadline, Addr); !r) return Fail(r.error());
  // The CRC covers the first 9 + n bytes (header, length and payload), and the received checksum
  // is read low byte first, matching AppendChecksum.
  uint16_t want = Crc16(reply.data(), 9 + n);
  uint16_t got = ReadLE16(&reply[9 + n]);
  if (got != want) return ProtocolError("checksum mismatch");
  // The return code is tested only after the checksum, so a corrupted frame is reported as a
  // checksum mismatch and not as a device error.
  if (reply[6] != 0) return ProtocolError("device returned error code " + Hex2(reply[6]));
  return std::string(reinterpret_cast<const char*>(&reply[9]), n);
}

// Only the first six payload bytes are copied into the fixed array for DecodeDateTime; any later
// bytes are ignored.
Result<Instant> Client::GetDateTime() {
  auto p = Exchange(kCmdGetDateTime);
  if (!p) return Fail(p.error());
  if (p->size() < 6) return ProtocolError("short datetime payload");
  std::array<uint8_t, 6> b;
  std::copy_n(reinterpret_cast<const uint8_t*>(p->data()), 6, b.begin());
  return DecodeDateTime(b);
}

// The reply payload is discarded; success only means the device acknowledged with return code
// zero.
Status Client::SetDateTime(LocalTime t) {
  auto b = EncodeDateTime(t);
  auto p = Exchange(kCmdSetDateTime, {reinterpret_cast<const char*>(b.data()), b.size()});
  if (!p) return Fail(p.error());
  return {};
}

Status Client::SetDateTime(Instant t, const Zone& zone) { return SetDateTime(zone.ToLocal(t)); }

// NUL padding is stripped from both ends before whitespace is trimmed, so a payload made only of
// NULs yields an empty string.
Result<std::string> Client::GetSN() {
  auto p = Exchange(kCmdGetSN);
  if (!p) return Fail(p.error());
  std::string_view s = *p;
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(TrimSpace(s));
}

Result<RecordInfo> Client::GetRecordInfo() {
  auto p = Exchange(kCmdGetRecordInfo);
  if (!p) return Fail(p.error());
  // Counter i is read as a 3-byte big-endian value starting at byte 3*i, and the length check
  // demands 18 bytes before any of them is read.
  if (p->size() < 18) return ProtocolError("short record info");
  RecordInfo info;
  const auto* b = reinterpret_cast<const uint8_t*>(p->data());
  for (size_t i = 0; i < info.Counters.size(); ++i) info.Counters[i] = static_cast<int64_t>(ReadBE(b + 3 * i, 3));
  return info;
}

Status Client::ClearNewRecords(int64_t n) {
  // A negative count becomes 0, and a larger count keeps only its low 24 bits, so 0x1000005
  // becomes 5. The payload is 0x02 followed by the count as three big-endian bytes.
  uint32_t count = n < 0 ? 0 : static_cast<uint32_t>(n & 0xFFFFFF);
  const char payload[4] = {0x02, static_cast<char>(count >> 16), static_cast<char>(count >> 8),
                           static_cast<char>(count)};
  auto p = Exchange(kCmdClearNewRecords, {payload, sizeof payload});
  if (!p) return Fail(p.error());
  return {};
}

// When the record-info call fails, the Download carries that error and no items.
Download<Record> Client::DownloadNewRecords() {
  auto info = GetRecordInfo();
  if (!info) return {{}, info.error()};
  return downloadRecords(info->NewRecords());
}

// Each batch asks for min(total, kRecordBatch) records. Only the first request uses selector 0x02.
// The loop ends when total reaches zero or less, or when the device returns an empty batch. On an
// error, d keeps the records already gathered and sets the error.
Download<Record> Client::downloadRecords(int64_t total) {
  Download<Record> d;
  uint8_t selector = 0x02;  // start of the new records; 0x00 continues
  while (total > 0) {
    const char req[2] = {static_cast<char>(selector), static_cast<char>(std::min<int64_t>(total, kRecordBatch))};
    selector = 0x00;
    auto p = Exchange(kCmdDownloadRecords, {req, sizeof req});
    if (!p) {
      d.error = p.error();
      return d;
    }
    auto recs = ParseRecords(*p);
    if (!recs) {
      d.error = recs.error();
      return d;
    }
    if (recs->empty()) break;
    d.items.insert(d.items.end(), recs->begin(), recs->end());
    total -= static_cast<int64_t>(recs->size());
  }
  return d;
}

// A user count of zero or less returns an empty Download with no error, without any exchange.
Download<StaffInfo> Client::DownloadEmployees() {
  auto info = GetRecordInfo();
  if (!info) return {{}, info.error()};
  if (info->Users() <= 0) return {};
  auto d = downloadStaff(kCmdDownloadStaff, info->Users(), kStaffBatch);
  // Any error in the first pass triggers the fallback, not only a refused command, so a 0x72
  // download that fails part-way is also redone from the start with the old command and batch
  // size.
  if (d.ok()) return d;
  // Older firmware lacks 0x72: start over with 0x42 and drop what was gathered.
  return downloadStaff(kCmdDownloadStaffOld, info->Users(), kStaffBatchOld);
}

// This mirrors downloadRecords, except that the first request is flagged 0x01 and the caller
// chooses both the command and the batch size.
Download<StaffInfo> Client::downloadStaff(uint8_t command, int64_t total, size_t max) {
  Download<StaffInfo> d;
  uint8_t first = 0x01;
  while (total > 0) {
    const char req[2] = {static_cast<char>(first), static_cast<char>(std::min<int64_t>(total, max))};
    first = 0x00;
    auto p = Exchange(command, {req, sizeof req});
    if (!p) {
      d.error = p.error();
      return d;
    }
    auto staff = ParseStaff(*p);
    if (!staff) {
      d.error = staff.error();
      return d;
    }
    if (staff->empty()) break;
    d.items.insert(d.items.end(), staff->begin(), staff->end());
    total -= static_cast<int64_t>(staff->size());
  }
  return d;
}

}  // namespace kestrelon::anviz
