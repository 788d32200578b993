// The raw punch journal: one JSON-lines file per UTC day under the journal
// directory, written (and synced) before a clock may forget its punches, and
// read back by the replay tool.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::journal {

// One Anviz clock record as the clock reported it.
struct Anviz {
  uint64_t UserCode = 0;
  // The clock's local wall time carried as if it were UTC (no zone applied).
  // Decoding keeps the fields as written: "08:00:00-05:00" is 08:00.
  Instant PunchedAt = ZeroInstant();
  uint8_t Backup = 0;
  uint8_t Type = 0;
};

// One journal line.
struct Entry {
  // Zero: filled with the batch time by Append.
  Instant ReceivedAt = ZeroInstant();
  // Canonical lower-case UUID text.
  std::string DeviceID;
  std::string Protocol;
  std::optional<journal::Anviz> Anviz;
  // A raw line of a second clock protocol; never written by this system.
  std::string ZKLine;
};

inline constexpr char kProtocolAnviz[] = "anviz";

// The compact JSON line of an entry (without the line feed). Fails on texts
// that are not valid UTF-8.
Result<std::string> EncodeEntry(const Entry& e);
// Decodes one line; keys match in any letter case, unknown keys are ignored.
Result<Entry> DecodeEntry(std::string_view line);

// Appends batches to the day's file. Safe for concurrent use within a process
// (appends are serialised) and across processes (each batch is one write to a
// file in append mode, under an exclusive file lock).
class Writer {
 public:
  // Flushes an open file or directory to stable storage: 0, or an errno.
  // Replaceable so tests can watch and fail the syncs.
  using SyncFn = std::function<int(int fd, const std::string& path)>;
  static int FsyncFile(int fd, const std::string& path);

  explicit Writer(std::string dir, TimeSource now = SystemNow, SyncFn sync = FsyncFile)
      : dir_(std::move(dir)), now_(std::move(now)), sync_(std::move(sync)) {}

  // Writes the batch to the file of the current UTC day and syncs it (and
  // the directory when the file is new). Only after success may the caller
  // store the punches and acknowledge the clock. An empty batch does nothing.
  Status Append(const std::vector<Entry>& entries);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  TimeSource now_;
  SyncFn sync_;
  std::mutex mu_;
};

// "2024-06-01.jsonl": the file of the UTC day of t.
std::string FileNameFor(Instant t);

// What Read found: the entries (sorted by ReceivedAt, stable) and the first
// error, with the entries gathered before it.
struct [[nodiscard]] ReadResult {
  std::vector<Entry> entries;
  std::optional<Error> error;
};

// Every entry received at or after since, from the files dated on or after
// since's UTC date. A missing directory yields nothing and no error. A line
// that does not decode ends the read with "FILE line N: cause".
ReadResult Read(const std::string& dir, Instant since);

}  // namespace kestrelon::journal
