// The appliance's tamper-evident audit chain: one JSON object per line, each
// carrying the hash of the line before it. Appends from threads and from
// other processes serialise on an exclusive advisory lock of the file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace kestrelon::appliance {

using AuditDetails = std::map<std::string, std::string>;

struct AuditEvent {
  std::string ts;
  std::string actor;
  std::string action;
  std::string result;
  AuditDetails details;  // left out of the encoding when empty
  std::string prev;
  std::string hash;
};

// The exact bytes of an event: compact JSON, members in the order ts, actor,
// action, result, details (sorted keys), prev, hash; '<', '>', '&' and the
// line separators written as \u escapes.
std::string EncodeAuditEvent(const AuditEvent& e);
// Lower-case hexadecimal SHA-256 of the encoding with hash empty.
std::string AuditEventHash(AuditEvent e);
// "2026-03-04T05:06:07.89-05:00": the instant truncated to milliseconds,
// trailing zeros of the fraction dropped, at the given offset.
std::string AuditTimestamp(Instant t, std::chrono::seconds offset);

// The local offset of the process at an instant.
std::chrono::seconds LocalOffset(Instant t);

class AuditChain {
 public:
  using OffsetSource = std::function<std::chrono::seconds(Instant)>;
  explicit AuditChain(std::string path, TimeSource now = SystemNow, OffsetSource offset = LocalOffset);

  // Appends one event under the file lock. Fails with "audit log is corrupt:
  // ..." when an existing line does not decode.
  Status Append(std::string_view actor, std::string_view action, std::string_view result,
                const AuditDetails& details = {});

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  TimeSource now_;
  OffsetSource offset_;
};

// Decodes the non-blank lines of a chain's text.
Result<std::vector<AuditEvent>> DecodeAuditChain(std::string_view text);
// Checks every line's hash and its link to the line before; the first broken
// line's number (from 1) in the error.
Status VerifyAuditChain(std::string_view text);

}  // namespace kestrelon::appliance
