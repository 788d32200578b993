/*
 * Turns command-line clock specs and config files into lists of ClockConfig. ParseClockSpec splits
 * key=value items and parses numbers, durations and faults. It then loads or generates records and
 * staff, and copies the config once per count. Record, staff and config files go through
 * ReadLines, which trims lines and blanks out comments so error messages keep file line numbers.
 * Errors come back as Error values naming the bad item rather than as exceptions.
 */
#include <cmath>
#include <fstream>
#include <sstream>

#include "clocksim/sim.h"
#include "common/text.h"

namespace kestrelon::clocksim {
namespace {

// Wraps text as a plain error in the unexpected form that every parser here returns.
std::unexpected<Error> Bad(std::string text) { return PlainError(std::move(text)); }

// Accepts decimal, or hex after 0x or 0X, and rejects signs, blanks, empty input and overflow.
// "0x" alone is too short for the hex branch and fails as decimal on the x.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Checked before multiplying, so 18446744073709551615 is accepted and 18446744073709551616 is
    // rejected instead of wrapping.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// Two hex digits per byte, with no prefix; an odd length or a non-hex digit fails, and an empty
// string gives an empty result.
std::optional<std::string> ParseHexBytes(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = ParseUnsigned("0x" + std::string(s.substr(i, 2)));
    if (!v) return std::nullopt;
    out += static_cast<char>(*v);
  }
  return out;
}

// Wall time "YYYY-MM-DD HH:MM:SS" or with a 'T'.
std::optional<Instant> ParseWall(std::string_view s) {
  // Exactly 19 characters. Time fields are range-checked here and the date by ParseDate, and the
  // result is a wall time held in an Instant, not converted from any zone.
  if (s.size() != 19 || (s[10] != ' ' && s[10] != 'T')) return std::nullopt;
  auto date = ParseDate(s.substr(0, 10));
  if (!date || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto h = ParseUnsigned(s.substr(11, 2)), m = ParseUnsigned(s.substr(14, 2)), sec = ParseUnsigned(s.substr(17, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return Instant{*date} + std::chrono::hours{*h} + std::chrono::minutes{*m} + std::chrono::seconds{*sec};
}

// Returns one entry per file line, with kept lines trimmed, so entry i is line i+1 for error
// messages.
Result<std::vector<std::string>> ReadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Bad("cannot open " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') {
      lines.emplace_back();  // keep numbering
      continue;
    }
    lines.emplace_back(t);
  }
  return lines;
}

std::vector<anviz::Record> GenerateRecords(size_t n, const ClockConfig& c) {
  // n punches spread over the n minutes before start, in the clock's zone.
  std::vector<anviz::Record> out;
  auto zone = Zone::Load(c.zone).value_or(Zone::UTC());
  // Starts from the clock's shifted time, so an offset moves generated punches too. Punch i lands
  // n-i minutes back, e.g. n=3 gives now-3m, now-2m, now-1m. User codes and Type cycle as in
  // Clock::generateLocked.
  Instant now = c.now() + c.offset;
  const uint64_t users = c.users_last >= c.users_first ? c.users_last - c.users_first + 1 : 1;
  for (size_t i = 0; i < n; ++i) {
    anviz::Record r;
    r.UserCode = c.users_first + i % users;
    LocalTime wall = zone.ToLocal(now - std::chrono::minutes{static_cast<int64_t>(n - i)});
    r.PunchedAt = std::chrono::floor<std::chrono::seconds>(Instant{wall.time_since_epoch()});
    r.Type = static_cast<uint8_t>((i / users) % 2);
    out.push_back(r);
  }
  return out;
}

// Users are numbered from 1 and get card 100000+i. Every third user (3, 6, ...) has no fingerprint
// bits and the rest have bit 0; passwords stay unset.
std::vector<StaffEntry> GenerateStaff(size_t n) {
  std::vector<StaffEntry> out;
  for (size_t i = 1; i <= n; ++i) {
    StaffEntry s;
    s.user_code = i;
    s.name = "Employee " + std::to_string(i);
    s.card = static_cast<uint32_t>(100000 + i);
    s.fingers = i % 3 == 0 ? 0 : 0x0001;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Accepts a bare integer as seconds, or number-unit pairs that are summed, e.g. -7m3s is -423 s.
// Units are h, m, s, ms, us or µs and ns, and a leading sign applies to the whole value. A number
// without a unit, such as 1.5 or 1m30, fails.
std::optional<Nanos> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The digit check keeps "0x10" from being read as 16 seconds; it then fails in the unit loop on
  // the x.
  if (auto whole = ParseUnsigned(s); whole && s.find_first_not_of("0123456789") == std::string_view::npos) {
    Nanos d = std::chrono::seconds{static_cast<int64_t>(*whole)};
    return neg ? -d : d;
  }
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // Each pair must start with a digit or a dot; a unit with no number in front fails.
    if (i == 0) return std::nullopt;
    double v;
    try {
      // stod throws on a lone dot, and that exception becomes a parse failure.
      v = std::stod(std::string(s.substr(0, i)));
    } catch (...) {
      return std::nullopt;
    }
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit == "h")
      scale = 3600e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "us" || unit == "µs")
      scale = 1e3;
    else if (unit == "ns")
      scale = 1;
    else
      return std::nullopt;
    total += v * scale;
  }
  // The sum is rounded to whole nanoseconds.
  Nanos d{static_cast<int64_t>(std::llround(total))};
  return neg ? -d : d;
}

// Suffixes are cut from the right in a fixed order: #TIMES, then +SKIP, then @CMD, then :ARG. For
// example, slow:2s@0x40+1#3 gives times 3, skip 1, command 0x40 and argument 2s. Suffixes in any
// other order leave junk in a number and fail.
Result<Fault> Fault::Parse(std::string_view spec) {
  Fault f{};
  std::string_view rest = spec;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto n = ParseUnsigned(rest.substr(hash + 1));
    if (!n) return Bad("fault " + std::string(spec) + ": bad repeat count");
    f.times = static_cast<int64_t>(*n);
    rest = rest.substr(0, hash);
  }
  if (size_t gt = rest.find('+'); gt != std::string_view::npos) {
    auto n = ParseUnsigned(rest.substr(gt + 1));
    if (!n) return Bad("fault " + std::string(spec) + ": bad skip count");
    f.skip = static_cast<int64_t>(*n);
    rest = rest.substr(0, gt);
  }
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    auto c = ParseUnsigned(rest.substr(at + 1));
    if (!c || *c > 0xFF) return Bad("fault " + std::string(spec) + ": bad command");
    f.command = static_cast<uint8_t>(*c);
    rest = rest.substr(0, at);
  }
  std::string_view arg;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    arg = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  struct Name {
    std::string_view name;
    Kind kind;
  };
  static constexpr Name kNames[] = {
      {"code", Kind::kDeviceCode}, {"ack", Kind::kAck},   {"stx", Kind::kStx},     {"checksum", Kind::kChecksum},
      {"error", Kind::kErrorCode}, {"no72", Kind::kNo72}, {"slow", Kind::kSlow},   {"trickle", Kind::kTrickle},
      {"drop", Kind::kDrop},       {"mute", Kind::kMute}, {"short", Kind::kShort}, {"foreign", Kind::kForeign},
      {"refuse", Kind::kRefuse},
  };
  // The names are distinct, so at most one entry matches.
  bool found = false;
  for (const Name& n : kNames) {
    if (n.name == rest) {
      f.kind = n.kind;
      found = true;
    }
  }
  if (!found) return Bad("fault " + std::string(spec) + ": unknown kind " + Quote(rest));
  // error and no72 take an optional code from 1 to 255, and without one the code keeps Fault's
  // default. slow and trickle need a nonnegative duration, because an empty argument fails
  // ParseDuration.
  switch (f.kind) {
    case Kind::kErrorCode:
    case Kind::kNo72:
      if (!arg.empty()) {
        auto c = ParseUnsigned(arg);
        if (!c || *c == 0 || *c > 0xFF) return Bad("fault " + std::string(spec) + ": bad return code");
        f.code = static_cast<uint8_t>(*c);
      }
      break;
    case Kind::kSlow:
    case Kind::kTrickle: {
      auto d = ParseDuration(arg);
      if (!d || *d < Nanos::zero()) return Bad("fault " + std::string(spec) + ": bad duration");
      f.delay = *d;
      break;
    }
    default:
      if (!arg.empty()) return Bad("fault " + std::string(spec) + ": takes no argument");
  }
  return f;
}

// Each non-blank line is user_code,wall time[,backup[,type]], and the first bad line aborts the
// load with its file and line number. The wall time is taken as clock-local, must not precede the
// protocol epoch, and the user code must fit 5 bytes.
Result<std::vector<anviz::Record>> LoadRecordsFile(const std::string& path) {
  auto lines = ReadLines(path);
  if (!lines) return Fail(lines.error());
  std::vector<anviz::Record> out;
  for (size_t i = 0; i < lines->size(); ++i) {
    if ((*lines)[i].empty()) continue;
    auto bad = [&] {
      return Bad(path + ":" + std::to_string(i + 1) + ": want user_code,YYYY-MM-DD HH:MM:SS[,backup[,type]]");
    };
    auto f = Split((*lines)[i], ',');
    if (f.size() < 2 || f.size() > 4) return bad();
    anviz::Record r;
    auto code = ParseUnsigned(TrimSpace(f[0]));
    auto wall = ParseWall(TrimSpace(f[1]));
    if (!code || *code > 0xFFFFFFFFFFull || !wall || *wall < Instant{anviz::Epoch}) return bad();
    r.UserCode = *code;
    r.PunchedAt = *wall;
    // The third field is the backup byte and the fourth the type; each must fit one byte.
    for (size_t k = 2; k < f.size(); ++k) {
      auto v = ParseUnsigned(TrimSpace(f[k]));
      if (!v || *v > 0xFF) return bad();
      (k == 2 ? r.Backup : r.Type) = static_cast<uint8_t>(*v);
    }
    out.push_back(r);
  }
  return out;
}

// An empty optional field is left unset, and password, card and fingers must fit 3, 4 and 2 bytes.
// The name is not trimmed, so it cannot contain commas, and only an untrimmed hex: prefix selects
// raw bytes that EncodeStaff copies unchanged.
Result<std::vector<StaffEntry>> LoadStaffFile(const std::string& path) {
  auto lines = ReadLines(path);
  if (!lines) return Fail(lines.error());
  std::vector<StaffEntry> out;
  for (size_t i = 0; i < lines->size(); ++i) {
    if ((*lines)[i].empty()) continue;
    auto bad = [&](std::string_view what) {
      return Bad(path + ":" + std::to_string(i + 1) + ": " + std::string(what));
    };
    auto f = Split((*lines)[i], ',');
    if (f.size() < 2 || f.size() > 5) return bad("want user_code,name[,password[,card[,fingers]]]");
    StaffEntry s;
    auto code = ParseUnsigned(TrimSpace(f[0]));
    if (!code || *code > 0xFFFFFFFFFFull) return bad("bad user code");
    s.user_code = *code;
    if (HasPrefix(f[1], "hex:")) {
      auto raw = ParseHexBytes(f[1].substr(4));
      if (!raw) return bad("bad hex name");
      s.raw_name = *raw;
    } else {
      s.name = f[1];
    }
    if (f.size() > 2 && !TrimSpace(f[2]).empty()) {
      auto v = ParseUnsigned(TrimSpace(f[2]));
      if (!v || *v > 0xFFFFFF) return bad("bad password");
      s.password = static_cast<uint32_t>(*v);
    }
    if (f.size() > 3 && !TrimSpace(f[3]).empty()) {
      auto v = ParseUnsigned(TrimSpace(f[3]));
      if (!v || *v > 0xFFFFFFFF) return bad("bad card");
      s.card = static_cast<uint32_t>(*v);
    }
    if (f.size() > 4 && !TrimSpace(f[4]).empty()) {
      auto v = ParseUnsigned(TrimSpace(f[4]));
      if (!v || *v > 0xFFFF) return bad("bad fingerprint bits");
      s.fingers = static_cast<uint16_t>(*v);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Blanks become commas, so "port=1 code=2" equals "port=1,code=2", and empty items from doubled
// separators are skipped. A repeated key overwrites the earlier value, except fault, which
// accumulates.
Result<std::vector<ClockConfig>> ParseClockSpec(std::string_view spec) {
  ClockConfig c;
  size_t count = 1;
  std::string records_src, staff_src;
  // Separators: commas or blanks.
  std::string norm(spec);
  for (char& ch : norm)
    if (ch == ' ' || ch == '\t') ch = ',';
  for (const std::string& item : Split(norm, ',')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return Bad("clock spec: " + Quote(item) + " is not key=value");
    std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    auto bad = [&] { return Bad("clock spec: bad value for " + key + ": " + Quote(val)); };
    if (key == "host") {
      c.host = val;
    } else if (key == "port") {
      auto v = ParseUnsigned(val);
      if (!v || *v > 65535) return bad();
      c.port = static_cast<uint16_t>(*v);
    } else if (key == "code") {
      auto v = ParseUnsigned(val);
      if (!v || *v > 0xFFFFFFFF) return bad();
      c.device_code = static_cast<uint32_t>(*v);
    } else if (key == "serial") {
      c.serial = val;
    } else if (key == "zone") {
      if (!Zone::Load(val)) return bad();
      c.zone = val;
    } else if (key == "offset") {
      auto d = ParseDuration(val);
      if (!d) return bad();
      c.offset = *d;
    } else if (key == "records") {
      records_src = val;
    } else if (key == "rate") {
      // A unit divides the number, e.g. rate=30/m becomes 0.5 per second. A bare number is per
      // second, and negatives, NaN and trailing junk are rejected.
      double per = 1;
      std::string num = val;
      if (size_t slash = val.find('/'); slash != std::string::npos) {
        std::string unit = val.substr(slash + 1);
        num = val.substr(0, slash);
        if (unit == "s")
          per = 1;
        else if (unit == "m")
          per = 60;
        else if (unit == "h")
          per = 3600;
        else
          return bad();
      }
      try {
        size_t used = 0;
        double r = std::stod(num, &used);
        if (used != num.size() || !(r >= 0)) return bad();
        c.rate = r / per;
      } catch (...) {
        return bad();
      }
    } else if (key == "users") {
      // Either users=A-B or a single A meaning A-A; the range must be ordered and fit 5 bytes.
      auto dash = val.find('-');
      auto a = ParseUnsigned(val.substr(0, dash));
      auto b = dash == std::string::npos ? a : ParseUnsigned(val.substr(dash + 1));
      if (!a || !b || *a > *b || *b > 0xFFFFFFFFFFull) return bad();
      c.users_first = *a;
      c.users_last = *b;
    } else if (key == "staff") {
      staff_src = val;
    } else if (key == "staffsize") {
      if (val != "40" && val != "30" && val != "27") return bad();
      c.staff_size = std::stoi(val);
    } else if (key == "fault") {
      auto f = Fault::Parse(val);
      if (!f) return Fail(f.error());
      c.faults.push_back(*f);
    } else if (key == "count") {
      auto v = ParseUnsigned(val);
      if (!v || *v == 0 || *v > 10000) return bad();
      count = *v;
    } else {
      return Bad("clock spec: unknown key " + Quote(key));
    }
  }
  // Records and staff are resolved only after every key, so records=gen sees the final zone,
  // offset and users range whatever the key order.
  if (!records_src.empty()) {
    if (HasPrefix(records_src, "gen:")) {
      auto n = ParseUnsigned(records_src.substr(4));
      if (!n || *n > 1000000) return Bad("clock spec: bad value for records: " + Quote(records_src));
      c.records = GenerateRecords(*n, c);
    } else {
      auto r = LoadRecordsFile(records_src);
      if (!r) return Fail(r.error());
      c.records = std::move(*r);
    }
  }
  if (!staff_src.empty()) {
    if (HasPrefix(staff_src, "gen:")) {
      auto n = ParseUnsigned(staff_src.substr(4));
      if (!n || *n > 100000) return Bad("clock spec: bad value for staff: " + Quote(staff_src));
      c.staff = GenerateStaff(*n);
    } else {
      auto s = LoadStaffFile(staff_src);
      if (!s) return Fail(s.error());
      c.staff = std::move(*s);
    }
  }
  // With a fixed port, all count ports must fit; e.g. port=65530,count=7 reaches 65536 and fails.
  // Port 0 stays 0 in every copy.
  if (count > 1 && c.port != 0 && c.port + count - 1 > 65535) return Bad("clock spec: port range passes 65535");
  std::vector<ClockConfig> out;
  for (size_t i = 0; i < count; ++i) {
    ClockConfig ci = c;
    if (c.port != 0) ci.port = static_cast<uint16_t>(c.port + i);
    ci.device_code = c.device_code + static_cast<uint32_t>(i);
    // The first copy keeps the serial and later ones get -1, -2 and so on. Without a serial all
    // copies stay empty, and the Clock constructor derives SIM<code> from each distinct code.
    if (i > 0 && !c.serial.empty()) ci.serial = c.serial + "-" + std::to_string(i);
    out.push_back(std::move(ci));
  }
  return out;
}

// Each kept line is a full clock spec. Errors gain a file and line prefix, and the configs from
// all lines are concatenated in file order.
Result<std::vector<ClockConfig>> LoadConfigFile(const std::string& path) {
  auto lines = ReadLines(path);
  if (!lines) return Fail(lines.error());
  std::vector<ClockConfig> out;
  for (size_t i = 0; i < lines->size(); ++i) {
    if ((*lines)[i].empty()) continue;
    auto c = ParseClockSpec((*lines)[i]);
    if (!c) return Fail(Error::Plain(path + ":" + std::to_string(i + 1) + ": " + c.error().text()));
    out.insert(out.end(), c->begin(), c->end());
  }
  return out;
}

}  // namespace kestrelon::clocksim
