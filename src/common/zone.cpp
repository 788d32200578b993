// Time zones from the IANA data embedded at build time (TZif files packed by
// scripts/pack-tzdata.sh), so the host's zone files are never consulted.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "common/time.h"

// Bounds of the embedded zone archive: repeated entries of a name line, a decimal byte-count line,
// then that many bytes of TZif data.
extern "C" const unsigned char ks_tzdata_start[];
extern "C" const unsigned char ks_tzdata_end[];

namespace kestrelon {

using namespace std::chrono;

// at is sorted ascending and offset[i], in seconds east of UTC, holds from at[i] to the next
// entry; initial_offset covers everything before at[0], or all time when at is empty.
struct Zone::Data {
  std::string name;
  // Transition instants (Unix seconds) and the offset in force from each.
  std::vector<int64_t> at;
  std::vector<int32_t> offset;
  int32_t initial_offset = 0;
};

namespace {

using Packed = std::map<std::string, std::string_view, std::less<>>;

const Packed& PackedZones() {
  // Indexed once, on first use, as a function-local static. The views point into the embedded
  // bytes, which live for the whole program. A truncated entry ends the scan, and the entries
  // before it are kept.
  static const Packed zones = [] {
    Packed out;
    const char* p = reinterpret_cast<const char*>(ks_tzdata_start);
    const char* end = reinterpret_cast<const char*>(ks_tzdata_end);
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) break;
      std::string name(p, nl);
      const char* nl2 = static_cast<const char*>(std::memchr(nl + 1, '\n', end - nl - 1));
      if (nl2 == nullptr) break;
      size_t size = std::stoul(std::string(nl + 1, nl2));
      const char* body = nl2 + 1;
      if (body + size > end) break;
      out.emplace(std::move(name), std::string_view(body, size));
      p = body + size;
    }
    return out;
  }();
  return zones;
}

int64_t ReadBE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  // Four-byte fields are signed 32-bit values, so they are sign-extended: bytes FF FF B9 B0 read
  // as -18000.
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// A POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0") used past the last transition.
struct PosixRule {
  int32_t std_off = 0, dst_off = 0;  // seconds east of UTC
  bool has_dst = false;
  struct When {
    char kind = 'M';  // 'M' month.week.day, 'J' Julian 1..365, 'D' zero-based day
    int m = 0, w = 0, d = 0, n = 0;
    int32_t time = 7200;
  } start, end;
};

bool ParseName(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    auto e = s.find('>');
    if (e == std::string_view::npos) return false;
    s.remove_prefix(e + 1);
    return true;
  }
  size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  if (i < 3) return false;
  s.remove_prefix(i);
  return true;
}

bool ParseNum(std::string_view& s, int& out) {
  size_t i = 0;
  int v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
  if (i == 0) return false;
  s.remove_prefix(i);
  out = v;
  return true;
}

// [+-]hh[:mm[:ss]] in seconds.
bool ParseHMS(std::string_view& s, int32_t& out) {
  // POSIX offsets count west of UTC, so callers negate the result; minutes and seconds are
  // optional, as in "5" or "-3:30".
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!ParseNum(s, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!ParseNum(s, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!ParseNum(s, sec)) return false;
    }
  }
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool ParseWhen(std::string_view& s, PosixRule::When& w) {
  if (s.empty()) return false;
  if (s[0] == 'M') {
    s.remove_prefix(1);
    w.kind = 'M';
    if (!ParseNum(s, w.m) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!ParseNum(s, w.w) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!ParseNum(s, w.d)) return false;
  } else if (s[0] == 'J') {
    s.remove_prefix(1);
    w.kind = 'J';
    if (!ParseNum(s, w.n)) return false;
  } else {
    w.kind = 'D';
    if (!ParseNum(s, w.n)) return false;
  }
  w.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!ParseHMS(s, w.time)) return false;
  }
  return true;
}

std::optional<PosixRule> ParsePosix(std::string_view s) {
  PosixRule r;
  int32_t off;
  if (!ParseName(s) || !ParseHMS(s, off)) return std::nullopt;
  // "EST5" reads off as 18000, so std_off becomes -18000, east-positive like the TZif offsets.
  r.std_off = -off;
  if (s.empty()) return r;
  if (!ParseName(s)) return std::nullopt;
  r.has_dst = true;
  r.dst_off = r.std_off + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!ParseHMS(s, off)) return std::nullopt;
    r.dst_off = -off;
  }
  if (s.empty()) {
    // With no dates given, the changes fall on the second Sunday of March and the first Sunday of
    // November, both at 02:00.
    r.start = {'M', 3, 2, 0, 0, 7200};
    r.end = {'M', 11, 1, 0, 0, 7200};
    return r;
  }
  if (s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!ParseWhen(s, r.start) || s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!ParseWhen(s, r.end) || !s.empty()) return std::nullopt;
  return r;
}

// Local day (days since epoch) of a rule date in a year.
int64_t RuleDay(int y, const PosixRule::When& w) {
  const year yr{y};
  switch (w.kind) {
    case 'J': {
      // Day 60 is March 1 in every year, so in leap years that day and later ones are pushed past
      // February 29.
      int n = w.n;  // 1..365, February 29 never counted
      int64_t d = sys_days(yr / January / 1).time_since_epoch().count() + n - 1;
      if (yr.is_leap() && n >= 60) ++d;
      return d;
    }
    case 'D':
      return sys_days(yr / January / 1).time_since_epoch().count() + w.n;
    default: {
      const month mo{static_cast<unsigned>(w.m)};
      const weekday wd{static_cast<unsigned>(w.d)};
      sys_days d;
      // Week 5 means the last such weekday of the month; weeks 1 to 4 pick the first to fourth,
      // with weekday 0 as Sunday.
      if (w.w == 5) {
        d = sys_days(yr / mo / wd[last]);
      } else {
        d = sys_days(yr / mo / wd[static_cast<unsigned>(w.w)]);
      }
      return d.time_since_epoch().count();
    }
  }
}

void ExtendWithRule(Zone::Data& z, const PosixRule& r, int64_t after) {
  if (!r.has_dst) return;
  // Starts in the year of the last known transition; events of that year at or before it are
  // skipped further down.
  int first_year = static_cast<int>(year_month_day(floor<days>(sys_seconds(seconds(after)))).year());
  for (int y = first_year; y <= 2200; ++y) {
    // DST starts at local standard time, ends at local daylight time.
    int64_t start = RuleDay(y, r.start) * 86400 + r.start.time - r.std_off;
    int64_t end = RuleDay(y, r.end) * 86400 + r.end.time - r.dst_off;
    std::pair<int64_t, int32_t> ev[2] = {{start, r.dst_off}, {end, r.std_off}};
    // In the southern hemisphere daylight time ends earlier in the year than it starts, so the two
    // events are emitted in time order.
    if (end < start) std::swap(ev[0], ev[1]);
    for (auto& [t, off] : ev) {
      if (t <= after) continue;
      // An event that repeats the offset already in force adds no transition, so no entry repeats
      // the offset before it.
      if (!z.offset.empty() && z.offset.back() == off) continue;
      z.at.push_back(t);
      z.offset.push_back(off);
    }
  }
}

std::optional<Zone::Data> ParseTZif(std::string name, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  // Checks that a 44-byte header fits at pos and starts with the TZif magic, then reads its six
  // big-endian counts from byte 20.
  auto header = [&](size_t pos, int64_t c[6]) {
    if (pos + 44 > n || std::memcmp(p + pos, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; ++i) c[i] = ReadBE(p + pos + 20 + 4 * i, 4);
    return true;
  };
  int64_t c[6];  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  if (!header(0, c)) return std::nullopt;
  const char version = static_cast<char>(p[4]);
  size_t pos = 44;
  int tsize = 4;
  if (version >= '2') {
    // Version 2 and later repeat the data with 64-bit times after the 32-bit block; this skips
    // that whole first block to reach the second header.
    pos += c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!header(pos, c)) return std::nullopt;
    pos += 44;
    tsize = 8;
  }
  const int64_t timecnt = c[3], typecnt = c[4], charcnt = c[5], leapcnt = c[2];
  // Bytes the data block needs; a shorter file, or one with no local time types, is refused.
  size_t need = timecnt * tsize + timecnt + typecnt * 6 + charcnt + leapcnt * (tsize + 4) + c[1] + c[0];
  if (pos + need > n || typecnt == 0) return std::nullopt;
  Zone::Data z;
  z.name = std::move(name);
  const unsigned char* times = p + pos;
  const unsigned char* idx = times + timecnt * tsize;
  const unsigned char* types = idx + timecnt;
  auto type_off = [&](int t) { return static_cast<int32_t>(ReadBE(types + 6 * t, 4)); };
  // Before the first transition: the first non-daylight type, else type 0.
  z.initial_offset = type_off(0);
  for (int t = 0; t < typecnt; ++t) {
    if (types[6 * t + 4] == 0) {
      z.initial_offset = type_off(t);
      break;
    }
  }
  for (int64_t i = 0; i < timecnt; ++i) {
    int ti = idx[i];
    if (ti >= typecnt) return std::nullopt;
    z.at.push_back(ReadBE(times + i * tsize, tsize));
    z.offset.push_back(type_off(ti));
  }
  if (version >= '2') {
    size_t footer = pos + need;
    // The footer is a POSIX TZ string between newlines; when it is missing or does not parse, only
    // the listed transitions apply and the last offset holds from then on.
    if (footer < n && p[footer] == '\n') {
      auto e = bytes.find('\n', footer + 1);
      if (e != std::string_view::npos) {
        auto rule = ParsePosix(bytes.substr(footer + 1, e - footer - 1));
        if (rule) {
          int64_t last = z.at.empty() ? INT64_MIN / 2 : z.at.back();
          // A zone with no transitions and no daylight rule takes the rule's standard offset
          // everywhere; with no transitions, rule events start after the Unix epoch.
          if (z.at.empty() && !rule->has_dst) z.initial_offset = rule->std_off;
          ExtendWithRule(z, *rule, z.at.empty() ? 0 : last);
        }
      }
    }
  }
  return z;
}

// Offset and validity window [start, end) of the period containing unix second t.
struct Period {
  int32_t offset;
  int64_t start, end;
};

Period Lookup(const Zone::Data& z, int64_t t) {
  // The transition before the first one strictly after t is in force: with at = {100, 200}, t =
  // 150 gives offset[0] over [100, 200) and t = 200 gives offset[1].
  auto it = std::upper_bound(z.at.begin(), z.at.end(), t);
  if (it == z.at.begin()) {
    return {z.initial_offset, INT64_MIN, z.at.empty() ? INT64_MAX : z.at.front()};
  }
  size_t i = static_cast<size_t>(it - z.at.begin()) - 1;
  return {z.offset[i], z.at[i], i + 1 < z.at.size() ? z.at[i + 1] : INT64_MAX};
}

}  // namespace

Zone Zone::UTC() {
  // Built once and shared by every UTC zone; with no transitions, initial_offset 0 applies at
  // every instant.
  static const auto utc = [] {
    auto d = std::make_shared<Data>();
    d->name = "UTC";
    return std::shared_ptr<const Data>(d);
  }();
  return Zone(utc);
}

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  // Both the cache and its mutex are shared by every call, so each named zone is parsed at most
  // once and all its Zones share one Data; unknown names are not cached.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Data>, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return Zone(it->second);
  const auto& packed = PackedZones();
  auto it = packed.find(name);
  std::optional<Data> d;
  if (it != packed.end()) d = ParseTZif(std::string(name), it->second);
  if (!d) return Fail(Error::Plain("unknown time zone " + std::string(name)));
  auto ptr = std::make_shared<const Data>(std::move(*d));
  cache.emplace(std::string(name), ptr);
  return Zone(ptr);
}

const std::string& Zone::name() const { return data_->name; }

seconds Zone::OffsetAt(Instant t) const {
  return seconds(Lookup(*data_, floor<seconds>(t).time_since_epoch().count()).offset);
}

LocalTime Zone::ToLocal(Instant t) const { return LocalTime((t + OffsetAt(t)).time_since_epoch()); }

Instant Zone::FromLocal(LocalTime lt) const {
  const Nanos wall = lt.time_since_epoch();
  // The wall time is first looked up as if it were UTC; the period found is a guess that is
  // checked below.
  const int64_t unix = floor<seconds>(wall).count();
  Period p = Lookup(*data_, unix);
  if (p.offset != 0) {
    int64_t utc = unix - p.offset;
    // New York, spring-forward day, 02:30 wall: read as UTC it falls before the 07:00 UTC change,
    // so EST, and 07:30 UTC falls outside that period; EDT then gives 06:30 UTC, 01:30 EST. At
    // fall-back, 01:30 reads as EDT and 05:30 UTC lies inside, so it stays.
    if (utc < p.start || utc >= p.end) p = Lookup(*data_, utc);
  }
  return Instant(wall - seconds(p.offset));
}

Date Zone::DateOf(Instant t) const { return Date(floor<days>(ToLocal(t)).time_since_epoch()); }

Instant Zone::StartOfDay(Date d) const { return FromLocal(LocalTime(d.time_since_epoch())); }

std::vector<std::string> ZoneNames() {
  std::vector<std::string> out;
  for (const auto& [name, _] : PackedZones()) out.push_back(name);
  return out;
}

}  // namespace kestrelon
