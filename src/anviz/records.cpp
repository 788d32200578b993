/*
 * Decodes a record-download payload: a count byte followed by that many records of kRecordSize
 * bytes. Each record holds a 5-byte big-endian user code, 4 big-endian bytes of seconds since
 * Epoch, a backup byte and a type byte. Any bytes after the counted records are ignored.
 */
#include "anviz/anviz.h"
#include "anviz/bytes.h"

namespace kestrelon::anviz {

Result<std::vector<Record>> ParseRecords(std::string_view payload) {
  std::vector<Record> out;
  if (payload.empty()) return out;
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  size_t count = p[0];
  // The payload is known to be non-empty here, so size() - 1 cannot wrap around.
  if (payload.size() - 1 < count * kRecordSize) {
    return Fail(Error::WrapText("truncated records payload", ErrProtocol()));
  }
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* r = p + 1 + i * kRecordSize;
    Record rec;
    rec.UserCode = ReadBE(r, 5);
    rec.PunchedAt = Instant{Epoch + std::chrono::seconds{ReadBE(r + 5, 4)}};
    rec.Backup = r[9];
    rec.Type = r[10];
    out.push_back(rec);
  }
  return out;
}

}  // namespace kestrelon::anviz
