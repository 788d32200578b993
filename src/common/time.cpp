/*
 * Stores instants as nanosecond system-clock time points and converts them to and from RFC 3339
 * text and YYYY-MM-DD dates. Formatting shifts the instant by the offset, splits it into civil
 * date and time of day with the chrono calendar types, and appends Z or ±HH:MM. Parsing checks
 * each fixed-width field and subtracts the offset again. The year-1 zero value is Instant::min,
 * special-cased in FormatRFC3339 and ParseRFC3339 so that it round-trips. FormatDuration writes
 * signed durations in a sub-second unit or as h/m/s text.
 */
#include "common/time.h"

#include <cstdio>
#include <cstring>

namespace kestrelon {

using namespace std::chrono;

// time_point_cast truncates the system clock to whole nanoseconds.
Instant SystemNow() { return time_point_cast<Nanos>(system_clock::now()); }

namespace {

// Leftover seconds below a minute are dropped. Example: -5400 s gives "-01:30".
void AppendOffset(std::string& out, seconds offset, bool z_for_utc) {
  if (offset.count() == 0 && z_for_utc) {
    out += 'Z';
    return;
  }
  int64_t s = offset.count();
  char sign = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(s / 3600), static_cast<int>((s / 60) % 60));
  out += buf;
}

std::string FormatCivil(Instant t, seconds offset, bool with_fraction) {
  // Adding the offset before flooring to days keeps instants before the epoch on the right
  // calendar day.
  const auto local = t + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<Nanos> hms(local - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out(buf);
  if (with_fraction) {
    auto ns = hms.subseconds().count();
    if (ns != 0) {
      char frac[16];
      // Nine digits, then trailing zeros stripped: 500000000 ns gives ".5", and a whole second
      // prints no fraction.
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
      std::string f(frac);
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  return out;
}

// Exactly n ASCII digits at pos, with no sign. Returns false if the digits would run past the end.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(Instant t, seconds offset) {
  // The zero instant prints as year 1, not as the date Instant::min would give, matching the
  // special case in ParseRFC3339.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  std::string out = FormatCivil(t, offset, true);
  AppendOffset(out, offset, true);
  return out;
}

std::string FormatRFC3339Seconds(Instant t, seconds offset) {
  std::string out = FormatCivil(floor<seconds>(t), offset, false);
  AppendOffset(out, offset, true);
  return out;
}

// Year 1 lies outside the nanosecond range; the smallest instant stands for it.
Instant ZeroInstant() { return Instant::min(); }
bool IsZero(Instant t) { return t == ZeroInstant(); }

std::optional<Date> ParseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, m) || !Digits(s, 8, 2, d)) return std::nullopt;
  // ymd.ok() rejects impossible days such as 2023-02-30.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::string FormatDate(Date d) {
  const year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<Instant> ParseRFC3339(std::string_view s) {
  // 20 characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (s.size() < 20) return std::nullopt;
  if (s == "0001-01-01T00:00:00Z") return ZeroInstant();
  auto date = ParseDate(s.substr(0, 10));
  if (!date || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  int hh, mm, ss;
  if (!Digits(s, 11, 2, hh) || s[13] != ':' || !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss))
    return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  // Digits past the ninth are read but add nothing once scale reaches 0. A dot with no digit after
  // it is refused.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly ±HH:MM. The pos + 3 check guards the ':' index, which neither
    // Digits call covers.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int y = static_cast<int>(year_month_day(*date).year());
  if (y < 1680 || y > 2260) return std::nullopt;  // outside the nanosecond range
  Instant t = Instant(*date) + hours{hh} + minutes{mm} + seconds{ss} + Nanos{frac_ns};
  // Subtracting the offset turns local time into UTC: 12:00+02:00 yields 10:00Z.
  return t - seconds{offset};
}

std::string FormatDuration(Nanos d) {
  // Mirrors the reference runtime's duration text.
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating v+1 and then adding 1 gives the magnitude without overflow, even for INT64_MIN.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t val, int prec, std::string& digits) {
    // Writes val/10^prec's fraction part into digits, trailing zeros dropped.
    bool print = false;
    std::string buf;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(val % 10);
      print = print || digit != 0;
      if (print) buf.insert(buf.begin(), static_cast<char>('0' + digit));
      val /= 10;
    }
    if (print) digits = "." + buf;
    return val;
  };
  // Below one second a single unit is used, with up to 0, 3 or 6 fraction digits. Example: 1500000
  // ns takes the ms branch, frac peels off six digits and keeps "5", giving "1.5ms".
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string fr;
    uint64_t whole = frac(u, prec, fr);
    out = std::to_string(whole) + fr + unit;
  } else {
    std::string fr;
    // From one second up, the fraction stays on the seconds, and minutes and hours appear only
    // when the total reaches them. Example: 3723500000000 ns gives secs 3723, so "1h2m3.5s".
    uint64_t secs = frac(u, 9, fr);
    uint64_t s = secs % 60;
    uint64_t mins = secs / 60;
    out = std::to_string(s) + fr + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hrs = mins / 60;
      if (hrs > 0) out = std::to_string(hrs) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kestrelon
