/*
 * Simulates one clock's side of a framed request/reply protocol. Respond takes a decoded request
 * under the mutex and first tops up the record list with punches due at the configured rate. It
 * then logs the request and either replays a raw reply, applies matching faults, sends a payload
 * override, or runs handleLocked to build the normal body. Records and staff go out as fixed-size
 * big-endian entries, and download commands page through them with cursors kept between requests.
 * The setters change the same locked state, so faults, overrides and staff can be swapped while
 * connections are live.
 */
#include <algorithm>
#include <cmath>

#include "clocksim/sim.h"

namespace kestrelon::clocksim {
namespace {

// Respond drops the oldest logged request once this many are held, so a long run keeps the log
// bounded.
constexpr size_t kMaxRequestLog = 10000;

// Appends the low `bytes` bytes of v, most significant first; e.g. v=0x0102 with bytes=3 gives 00
// 01 02, and any higher bytes of v are dropped.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// Decodes UTF-8 without validating it: continuation bytes are masked rather than checked, and a
// bad lead byte or a sequence running past the end yields U+FFFD and consumes one byte. Code
// points at or above 0x10000 become surrogate pairs; e.g. U+1F600 minus 0x10000 is 0xF600, giving
// 0xD83D then 0xDE00.
std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    char32_t c = 0xFFFD;
    size_t w = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 6 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      w = 2;
    } else if ((b >> 4) == 14 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      w = 3;
    } else if ((b >> 3) == 30 && i + 3 < s.size()) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      w = 4;
    }
    i += w;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// A fault with no command applies to every command; otherwise it applies only to its own.
bool Matches(const Fault& f, uint8_t command) { return !f.command || *f.command == command; }

}  // namespace

// Produces 14 bytes: 5-byte user code, 4-byte seconds since the protocol epoch, backup byte, type
// byte, then three zero bytes.
std::string EncodeRecord(const anviz::Record& r) {
  std::string out;
  PutBE(out, r.UserCode & 0xFFFFFFFFFFull, 5);
  auto secs = std::chrono::floor<std::chrono::seconds>(r.PunchedAt) - anviz::Epoch;
  // Punches before the epoch encode as 0 and ones beyond 32 bits as 0xFFFFFFFF, rather than
  // wrapping.
  PutBE(out, static_cast<uint32_t>(std::clamp<int64_t>(secs.count(), 0, 0xFFFFFFFFll)), 4);
  out += static_cast<char>(r.Backup);
  out += static_cast<char>(r.Type);
  out.append(3, '\0');
  return out;
}

// Builds exactly `size` zero-filled bytes: 5-byte user code, 3-byte password, a card of 3 bytes
// for size 27 and 4 otherwise, then the name and a little-endian 2-byte fingerprint field. Size 40
// puts 20 bytes of UTF-16LE name at 12 and fingers at 35; size 30 a 10-byte name at 12 and fingers
// at 25; size 27 a 10-byte name at 11 and fingers at 24.
std::string EncodeStaff(const StaffEntry& s, int size) {
  const bool utf16 = size == 40;
  const size_t card_len = size == 27 ? 3 : 4;
  const size_t name_at = size == 27 ? 11 : 12;
  const size_t name_len = utf16 ? 20 : 10;
  const size_t fingers_at = size == 40 ? 35 : size == 30 ? 25 : 24;

  std::string out(static_cast<size_t>(size), '\0');
  std::string head;
  PutBE(head, s.user_code & 0xFFFFFFFFFFull, 5);
  // A missing password or card is written as all 0xFF bytes, not zeros.
  if (s.password)
    PutBE(head, *s.password & 0xFFFFFF, 3);
  else
    head.append(3, '\xFF');
  if (s.card)
    PutBE(head, *s.card, static_cast<int>(card_len));
  else
    head.append(card_len, '\xFF');
  // The header is 11 bytes for size 27 and 12 otherwise, ending exactly where the name starts.
  out.replace(0, head.size(), head);

  std::string name;
  // A raw name from a hex: staff line is copied byte for byte, skipping the UTF-16 step.
  if (s.raw_name) {
    name = *s.raw_name;
  } else if (utf16) {
    // Each UTF-16 unit is written low byte first; units past the 20-byte field are cut off by the
    // resize below.
    for (char16_t u : ToUTF16(s.name)) {
      name += static_cast<char>(u & 0xFF);
      name += static_cast<char>(u >> 8);
    }
  } else {
    name = s.name;
  }
  // Pads short names with zeros and truncates long ones, so the replace writes exactly name_len
  // bytes.
  name.resize(name_len, '\0');
  out.replace(name_at, name_len, name);
  out[fingers_at] = static_cast<char>(s.fingers & 0xFF);
  out[fingers_at + 1] = static_cast<char>(s.fingers >> 8);
  return out;
}

namespace {
// Installs the system clock when no time source is given, so cfg_.now() can be called without a
// check.
ClockConfig WithTimeSource(ClockConfig cfg) {
  if (!cfg.now) cfg.now = SystemNow;
  return cfg;
}
}  // namespace

// The later initializers read cfg_ only after WithTimeSource has filled in now; an unknown zone
// name falls back to UTC.
Clock::Clock(ClockConfig cfg)
    : cfg_(WithTimeSource(std::move(cfg))),
      zone_(Zone::Load(cfg_.zone).value_or(Zone::UTC())),
      port_(cfg_.port),
      started_(cfg_.now()),
      records_(cfg_.records) {
  // The default serial comes from the device code, e.g. code 7 gives SIM7.
  if (cfg_.serial.empty()) cfg_.serial = "SIM" + std::to_string(cfg_.device_code);
  // Any staff size other than 30 or 27 becomes 40.
  if (cfg_.staff_size != 30 && cfg_.staff_size != 27) cfg_.staff_size = 40;
  faults_ = cfg_.faults;
}

std::string Clock::address() const { return cfg_.host + ":" + std::to_string(port_); }

// The time source shifted by the current offset, then converted through the clock's zone.
LocalTime Clock::WallNow() {
  std::lock_guard lock(mu_);
  return zone_.ToLocal(cfg_.now() + cfg_.offset);
}

// Appends the punches due since start at cfg_.rate per second, so repeated calls add only the
// shortfall; e.g. rate 0.5 after 7.3 s gives due 3, and punch k (from 1) is stamped at started_ +
// k/rate. User codes cycle through the users range, and Type flips between 0 and 1 each time the
// cycle wraps. Requires mu_ held.
void Clock::generateLocked(Instant now) {
  if (cfg_.rate <= 0) return;
  double elapsed = std::chrono::duration<double>(now - started_).count();
  auto due = static_cast<int64_t>(std::floor(elapsed * cfg_.rate));
  // An inverted range counts as one user, keeping the modulo divisor nonzero.
  const uint64_t users = cfg_.users_last >= cfg_.users_first ? cfg_.users_last - cfg_.users_first + 1 : 1;
  for (; generated_ < due; ++generated_) {
    auto at = started_ + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>((generated_ + 1) / cfg_.rate));
    anviz::Record r;
    r.UserCode = cfg_.users_first + static_cast<uint64_t>(generated_) % users;
    LocalTime wall = zone_.ToLocal(at + cfg_.offset);
    // The local wall time is stored in an Instant with its ticks unchanged, so the record carries
    // wall-clock fields rather than UTC.
    r.PunchedAt = std::chrono::floor<std::chrono::seconds>(Instant{wall.time_since_epoch()});
    r.Type = static_cast<uint8_t>((static_cast<uint64_t>(generated_) / users) % 2);  // in, then out
    records_.push_back(r);
  }
}

// Builds the normal reply body and sets rc. An unknown command or a payload too short for its
// command leaves the switch and gets rc 0x01 with an empty body. Download cursors persist across
// calls, so consecutive requests return successive pages. Requires mu_ held.
std::string Clock::handleLocked(uint8_t command, std::string_view payload, uint8_t& rc) {
  rc = 0;
  // Payload byte i as an unsigned value, or 0 when past the end.
  auto arg = [&](size_t i) -> unsigned { return i < payload.size() ? static_cast<uint8_t>(payload[i]) : 0; };
  std::string out;
  switch (command) {
    case anviz::kCmdGetSN:
      return cfg_.serial + std::string(2, '\0');
    case anviz::kCmdGetDateTime: {
      auto b = anviz::EncodeDateTime(zone_.ToLocal(cfg_.now() + cfg_.offset));
      return {reinterpret_cast<const char*>(b.data()), b.size()};
    }
    case anviz::kCmdSetDateTime: {
      // Only the difference between the requested wall time and the time source is stored, so the
      // clock keeps running from the new value.
      if (payload.size() < 6) break;
      std::array<uint8_t, 6> b;
      std::copy_n(reinterpret_cast<const uint8_t*>(payload.data()), 6, b.begin());
      LocalTime wall{anviz::DecodeDateTime(b).time_since_epoch()};
      cfg_.offset = zone_.FromLocal(wall) - cfg_.now();
      return {};
    }
    case anviz::kCmdGetRecordInfo: {
      // Counts entries with any of the low 10 fingerprint bits, with a password, and with a
      // nonzero card. Each of the six values goes out as 3 bytes capped at 0xFFFFFF; the last is
      // the records not yet cleared as new.
      size_t fingers = 0, passwords = 0, cards = 0;
      for (const auto& s : cfg_.staff) {
        fingers += (s.fingers & 0x3FF) != 0;
        passwords += s.password.has_value();
        cards += s.card.has_value() && *s.card != 0;
      }
      for (size_t v : {cfg_.staff.size(), fingers, passwords, cards, records_.size(), records_.size() - new_start_}) {
        PutBE(out, std::min<size_t>(v, 0xFFFFFF), 3);
      }
      return out;
    }
    case anviz::kCmdDownloadRecords: {
      if (payload.size() < 2) break;
      // First byte 0x02 restarts at the first new record and 0x01 at the very first record; any
      // other value continues from the cursor.
      if (arg(0) == 0x02) read_cursor_ = new_start_;
      if (arg(0) == 0x01) read_cursor_ = 0;
      // The second byte is the page size, cut to what remains; e.g. 100 records, cursor 95 and a
      // request of 25 return 5.
      size_t n = std::min<size_t>(arg(1), records_.size() - std::min(read_cursor_, records_.size()));
      out += static_cast<char>(n);
      for (size_t i = 0; i < n; ++i) out += EncodeRecord(records_[read_cursor_ + i]);
      read_cursor_ += n;
      return out;
    }
    case anviz::kCmdClearNewRecords: {
      // Only selector 0x02 is accepted. The next three bytes are a big-endian count, and the
      // new-record start moves forward by it without passing the end.
      if (payload.size() < 4 || arg(0) != 0x02) break;
      size_t n = (arg(1) << 16) | (arg(2) << 8) | arg(3);
      new_start_ = std::min(records_.size(), new_start_ + n);
      return {};
    }
    case anviz::kCmdDownloadStaff:
    case anviz::kCmdDownloadStaffOld: {
      if (payload.size() < 2) break;
      // Same paging as records, but with no 0x02 restart, since staff has no new/old split.
      if (arg(0) == 0x01) staff_cursor_ = 0;
      size_t n = std::min<size_t>(arg(1), cfg_.staff.size() - std::min(staff_cursor_, cfg_.staff.size()));
      out += static_cast<char>(n);
      for (size_t i = 0; i < n; ++i) out += EncodeStaff(cfg_.staff[staff_cursor_ + i], cfg_.staff_size);
      staff_cursor_ += n;
      return out;
    }
    default:
      break;
  }
  rc = 0x01;  // unknown command or malformed request
  return {};
}

// Every request is logged and generation runs before the device code check, so frames for other
// codes still show up in Requests(). The precedence is: raw reply, then error or no72 faults, then
// a payload override, then handleLocked.
ReplyPlan Clock::Respond(uint32_t device_code, uint8_t command, std::string_view payload) {
  std::lock_guard lock(mu_);
  generateLocked(cfg_.now());
  if (requests_.size() >= kMaxRequestLog) requests_.pop_front();
  requests_.push_back({command, std::string(payload)});

  ReplyPlan plan;
  // A clock ignores frames addressed to another device code.
  if (device_code != cfg_.device_code) {
    plan.reply = false;
    return plan;
  }

  // A raw reply is sent verbatim, with no framing or faults, and drop_after set to its full
  // length.
  if (auto raw = raw_replies_.find(command); raw != raw_replies_.end()) {
    plan.bytes.assign(raw->second.begin(), raw->second.end());
    plan.drop_after = plan.bytes.size();
    return plan;
  }

  std::vector<Fault> active;
  // Faults are checked in order and changed in place. times 0 means spent, and a negative times is
  // never decremented, so it never runs out. While skip is positive it only counts down. no72 acts
  // only on kCmdDownloadStaff, not the old variant, and refuse never changes a reply.
  for (Fault& f : faults_) {
    if (f.times == 0 || !Matches(f, command)) continue;
    if (f.kind == Fault::Kind::kNo72 && command != anviz::kCmdDownloadStaff) continue;
    if (f.kind == Fault::Kind::kRefuse) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    active.push_back(f);
  }
  // Returns the first active fault of a kind, so with duplicates the earliest one in faults_
  // supplies the code or delay.
  auto has = [&](Fault::Kind k) -> const Fault* {
    for (const Fault& f : active)
      if (f.kind == k) return &f;
    return nullptr;
  };

  uint8_t rc = 0;
  std::string body;
  // An error fault replaces the command entirely, so e.g. SetDateTime leaves the offset alone and
  // the fault's code becomes rc.
  if (const Fault* f = has(Fault::Kind::kErrorCode)) {
    rc = f->code;
  } else if (const Fault* f72 = has(Fault::Kind::kNo72)) {
    rc = f72->code;
  } else if (auto it = overrides_.find(command); it != overrides_.end()) {
    body = it->second;
  } else {
    body = handleLocked(command, payload, rc);
  }
  // short halves whatever body was chosen, including an override; e.g. 9 bytes become 4.
  if (has(Fault::Kind::kShort)) body.resize(body.size() / 2);

  // foreign replaces the framed reply, so the stx, ack and checksum faults have nothing to change.
  if (has(Fault::Kind::kForeign)) {
    std::string_view http = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    plan.bytes.assign(http.begin(), http.end());
  } else {
    // The stx, ack and checksum faults spoil index 0, index 5 and the final byte of the built
    // frame.
    uint32_t code = cfg_.device_code + (has(Fault::Kind::kDeviceCode) ? 1 : 0);
    plan.bytes = anviz::BuildReply(code, command, rc, body);
    if (has(Fault::Kind::kStx)) plan.bytes[0] = 0x5A;
    if (has(Fault::Kind::kAck)) plan.bytes[5] = static_cast<uint8_t>(plan.bytes[5] + 1);
    if (has(Fault::Kind::kChecksum)) plan.bytes.back() = static_cast<uint8_t>(plan.bytes.back() + 1);
  }
  if (has(Fault::Kind::kMute)) plan.reply = false;
  if (const Fault* f = has(Fault::Kind::kSlow)) plan.delay = f->delay;
  if (const Fault* f = has(Fault::Kind::kTrickle)) plan.trickle = f->delay;
  // At least one byte is sent before the close, even for a one-byte reply.
  if (has(Fault::Kind::kDrop)) plan.drop_after = std::max<size_t>(1, plan.bytes.size() / 2);
  return plan;
}

// Appended records count as new until cleared, since new_start_ does not move.
void Clock::AddRecords(const std::vector<anviz::Record>& recs) {
  std::lock_guard lock(mu_);
  records_.insert(records_.end(), recs.begin(), recs.end());
}

// Resets the staff cursor so the next download starts at the new list. The size is stored as
// given, without the constructor's fallback to 40.
void Clock::SetStaff(std::vector<StaffEntry> staff, int size) {
  std::lock_guard lock(mu_);
  cfg_.staff = std::move(staff);
  cfg_.staff_size = size;
  staff_cursor_ = 0;
}

// Replaces the faults together with their remaining skip and times counters.
void Clock::SetFaults(std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

void Clock::AddFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(f);
}

// An override body bypasses handleLocked, so the command has no side effects, but the body still
// goes through framing and faults.
void Clock::SetPayloadOverride(uint8_t command, std::string payload) {
  std::lock_guard lock(mu_);
  overrides_[command] = std::move(payload);
}

void Clock::SetRawReply(uint8_t command, std::string bytes) {
  std::lock_guard lock(mu_);
  raw_replies_[command] = std::move(bytes);
}

// A SetDateTime request overwrites this value too.
void Clock::SetOffset(Nanos offset) {
  std::lock_guard lock(mu_);
  cfg_.offset = offset;
}

// Runs generation first, so the count includes punches due by now.
size_t Clock::RecordCount() {
  std::lock_guard lock(mu_);
  generateLocked(cfg_.now());
  return records_.size();
}

// Counts records since the last clear, generated ones included.
size_t Clock::NewCount() {
  std::lock_guard lock(mu_);
  generateLocked(cfg_.now());
  return records_.size() - new_start_;
}

std::vector<Request> Clock::Requests() {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void Clock::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace kestrelon::clocksim
