/*
 * Keeps an append-only log in which each line is one encoded AuditEvent whose prev is the hash of
 * the line before and whose hash covers its own encoding with hash empty. AuditChain::Append holds
 * an exclusive flock on the file while it reads and decodes every existing line to find the last
 * hash, builds the new event from the injected clock and offset, and appends and syncs it. The
 * lock is released only after that. DecodeAuditChain and VerifyAuditChain read the same line
 * format from text the caller passes in, and the verifier recomputes each hash and link.
 */
#include "appliance/auditchain/auditchain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "appliance/datadir/datadir.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"

namespace kestrelon::appliance {

namespace {

// The system message with its first letter lowered, so "Permission denied" becomes "permission
// denied" after a prefix such as "open audit log: ".
std::string SysError(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A member that must be a text when present (null reads as empty).
Result<std::string> TextMember(const Json& obj, std::string_view key) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return PlainError("member \"" + std::string(key) + "\" is not a string");
  return v->get<std::string>();
}

Result<AuditEvent> DecodeLine(std::string_view line) {
  std::optional<Json> j;
  try {
    j = Json::parse(line);
  } catch (const std::exception& e) {
    return PlainError(e.what());
  }
  if (!j->is_object()) return PlainError("not a JSON object");
  AuditEvent e;
  // Pointers and names pair up by position; each of the six goes through TextMember, so an absent
  // or null member leaves its field empty.
  std::string* texts[] = {&e.ts, &e.actor, &e.action, &e.result, &e.prev, &e.hash};
  const char* names[] = {"ts", "actor", "action", "result", "prev", "hash"};
  for (size_t i = 0; i < 6; ++i) {
    auto v = TextMember(*j, names[i]);
    if (!v) return Fail(v.error());
    *texts[i] = std::move(*v);
  }
  // Details are optional, but when present every value must be a string; a number or nested object
  // fails the whole line.
  if (const Json* d = FindMember(*j, "details"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return PlainError("member \"details\" is not an object");
    for (auto it = d->begin(); it != d->end(); ++it) {
      if (!it.value().is_string()) return PlainError("details member \"" + it.key() + "\" is not a string");
      e.details[it.key()] = it.value().get<std::string>();
    }
  }
  return e;
}

// Non-blank lines with their numbers (from 1).
std::vector<std::pair<size_t, std::string>> Lines(std::string_view text) {
  std::vector<std::pair<size_t, std::string>> out;
  // Numbers count blank lines too, so "a\n\nb" yields (1, "a") and (3, "b").
  size_t n = 0;
  for (auto& line : Split(text, '\n')) {
    ++n;
    if (TrimSpace(line).empty()) continue;
    out.emplace_back(n, std::move(line));
  }
  return out;
}

// Holds the file open and locked for one append.
class LockedFile {
 public:
  ~LockedFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  Status Open(const std::string& path) {
    // A missing log is created with owner-only permissions; flock then blocks until no other
    // holder remains, retrying when a signal interrupts the wait.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return PlainError("open audit log: " + SysError(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return PlainError("lock audit log: " + SysError(errno));
    }
    return {};
  }
  Result<std::string> ReadAll() {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PlainError("read audit log: " + SysError(errno));
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  Status AppendAndSync(std::string_view data) {
    // Seeking to the end puts the event after everything read, and the loop resumes after partial
    // writes; fsync returns only once the bytes reach storage.
    if (::lseek(fd_, 0, SEEK_END) < 0) return PlainError("seek audit log: " + SysError(errno));
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return PlainError("write audit log: " + SysError(errno));
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::fsync(fd_) != 0) return PlainError("sync audit log: " + SysError(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string EncodeAuditEvent(const AuditEvent& e) {
  Json j = Json::object();
  j["ts"] = e.ts;
  j["actor"] = e.actor;
  j["action"] = e.action;
  j["result"] = e.result;
  if (!e.details.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : e.details) d[k] = v;  // std::map: sorted keys
    j["details"] = std::move(d);
  }
  j["prev"] = e.prev;
  j["hash"] = e.hash;
  return EncodeEscaped(j);
}

// Hashing a copy with hash cleared means the hashed bytes hold "hash":"" in its place, so
// VerifyAuditChain can recompute it from a stored line by clearing the same member.
std::string AuditEventHash(AuditEvent e) {
  e.hash.clear();
  return Sha256Hex(EncodeAuditEvent(e));
}

std::string AuditTimestamp(Instant t, std::chrono::seconds offset) {
  return FormatRFC3339(std::chrono::floor<std::chrono::milliseconds>(t), offset);
}

std::chrono::seconds LocalOffset(Instant t) {
  // tm_gmtoff is seconds east of UTC at that instant, so daylight saving is included; a zone five
  // hours behind gives -18000.
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm tm {};
  localtime_r(&secs, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

AuditChain::AuditChain(std::string path, TimeSource now, OffsetSource offset)
    : path_(std::move(path)), now_(std::move(now)), offset_(std::move(offset)) {}

Status AuditChain::Append(std::string_view actor, std::string_view action, std::string_view result,
                          const AuditDetails& details) {
  // A parent is made only when the path has one other than the root: "logs/audit.jsonl" makes
  // "logs", while "/audit.jsonl" and "audit.jsonl" make none.
  const size_t slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MakeDirs(path_.substr(0, slash), 0750); !ok) return Fail("create audit log directory: ", ok.error());
  }
  LockedFile file;
  if (auto ok = file.Open(path_); !ok) return ok;
  auto text = file.ReadAll();
  if (!text) return Fail(text.error());
  std::string prev;
  // The whole file is read under the lock, so prev is the last line's hash even after another
  // process appended; an empty file gives prev "", the start of a chain. A line that fails to
  // decode stops the append with nothing written.
  for (const auto& [n, line] : Lines(*text)) {
    auto e = DecodeLine(line);
    if (!e) return Fail(Error::WrapText("audit log is corrupt: line " + std::to_string(n) + ": " + e.error().text(), e.error()));
    prev = e->hash;
  }
  AuditEvent e;
  const Instant now = now_();
  e.ts = AuditTimestamp(now, offset_(now));
  e.actor = std::string(actor);
  e.action = std::string(action);
  e.result = std::string(result);
  e.details = details;
  e.prev = prev;
  // The hash is taken last, over every other field including prev, so altering any earlier line
  // breaks the link at the line after it.
  e.hash = AuditEventHash(e);
  return file.AppendAndSync(EncodeAuditEvent(e) + "\n");
}

Result<std::vector<AuditEvent>> DecodeAuditChain(std::string_view text) {
  std::vector<AuditEvent> out;
  for (const auto& [n, line] : Lines(text)) {
    auto e = DecodeLine(line);
    if (!e) return Fail(Error::WrapText("line " + std::to_string(n) + ": " + e.error().text(), e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Status VerifyAuditChain(std::string_view text) {
  std::string prev;
  for (const auto& [n, line] : Lines(text)) {
    auto e = DecodeLine(line);
    if (!e) return PlainError("line " + std::to_string(n) + ": " + e.error().text());
    // The first line must carry an empty prev and each later one the hash of the line before; a
    // wrong link or a recomputed hash that differs names that line.
    if (e->prev != prev) return PlainError("line " + std::to_string(n) + ": prev does not match the line before");
    if (AuditEventHash(*e) != e->hash) return PlainError("line " + std::to_string(n) + ": hash does not match");
    prev = e->hash;
  }
  return {};
}

}  // namespace kestrelon::appliance
