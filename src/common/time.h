// Instants, calendar dates, the site time zone (zone data embedded in the
// programs), RFC 3339 text and the hours/minutes/seconds duration text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrelon {

using Nanos = std::chrono::nanoseconds;
using Instant = std::chrono::sys_time<Nanos>;
using Date = std::chrono::sys_days;
using LocalTime = std::chrono::local_time<Nanos>;

// A source of "now"; components that read the time take one so tests can move it.
using TimeSource = std::function<Instant()>;
Instant SystemNow();

// Minutes of a span, truncated toward zero.
inline int64_t WholeMinutes(Nanos d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

// "2026-12-16T07:07:58.123Z": up to nine fractional digits, trailing zeros
// dropped, "Z" for a zero offset.
std::string FormatRFC3339(Instant t, std::chrono::seconds offset = std::chrono::seconds{0});
// Whole seconds with the offset ("2026-12-16T02:07:58-05:00").
std::string FormatRFC3339Seconds(Instant t, std::chrono::seconds offset);
// The zero instant of the records, written "0001-01-01T00:00:00Z" (held as
// the smallest instant, since year 1 is outside the nanosecond range).
Instant ZeroInstant();
bool IsZero(Instant t);
// Parses RFC 3339 with optional fraction and a "Z" or numeric offset.
std::optional<Instant> ParseRFC3339(std::string_view text);

// "YYYY-MM-DD".
std::string FormatDate(Date d);
std::optional<Date> ParseDate(std::string_view text);
// A calendar date as the midnight-UTC instant it travels as.
inline Instant DateInstant(Date d) { return Instant(std::chrono::duration_cast<Nanos>(d.time_since_epoch())); }
inline Date DateOfUTC(Instant t) { return std::chrono::floor<std::chrono::days>(t); }

// Go-style duration text: "7m3s", "-6m0s", "1h0m0s", "1.5s", "0s".
std::string FormatDuration(Nanos d);

// A time zone from the embedded IANA data.
class Zone {
 public:
  // "UTC" or an empty name gives UTC; an unknown name is an error
  // "unknown time zone NAME".
  static Result<Zone> Load(std::string_view name);
  static Zone UTC();

  const std::string& name() const;
  std::chrono::seconds OffsetAt(Instant t) const;
  LocalTime ToLocal(Instant t) const;
  // A wall time to an instant, always defined: a wall time inside a
  // spring-forward gap moves back by the gap (02:30 becomes 01:30 standard
  // time); one inside a fall-back overlap takes the first (daylight) reading.
  Instant FromLocal(LocalTime lt) const;
  // The work date of an instant: its calendar date in this zone.
  Date DateOf(Instant t) const;
  // Local midnight of a date.
  Instant StartOfDay(Date d) const;

  struct Data;

 private:
  explicit Zone(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// Names of every zone carried with the programs.
std::vector<std::string> ZoneNames();

}  // namespace kestrelon
