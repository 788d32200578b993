// RebuildEmployeeDay: classification, duplicate suppression, pairing and the
// checks of a scheduled day, in that order.
#include "attendance/engine.h"

#include <algorithm>
#include <limits>

namespace kestrelon::attendance {

using namespace std::chrono;

namespace {

// Without a shift, an open session counts as a missed exit only once this long has passed since
// its last in-punch.
constexpr auto kOpenDayLimit = hours(12);

// Saturates instead of wrapping: 3,000,000,000 becomes INT_MAX.
int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Collects the exceptions of one day; a code is kept only the first time.
class Exceptions {
 public:
  explicit Exceptions(std::vector<models::AttendanceException>& out) : out_(out) {}
  // Scans linearly for the code. A repeat raise is ignored even with another severity, so the
  // first severity stays.
  void operator()(std::string_view code, std::string_view severity) {
    for (const auto& e : out_) {
      if (e.ExceptionCode == code) return;
    }
    models::AttendanceException e;
    e.ExceptionCode = code;
    e.Severity = severity;
    e.Status = kExceptionOpen;
    out_.push_back(std::move(e));
  }

 private:
  std::vector<models::AttendanceException>& out_;
};

// direction points into the input's PunchEvent, so a Kept must not outlive the RebuildInput.
struct Kept {
  Instant time;
  const std::string* direction;
};

// total counts only closed sessions, each clamped to at least 0 minutes. lastIn is the in-time of
// the latest session started.
struct Pairing {
  std::vector<models::AttendanceSession> sessions;
  int64_t total = 0;
  std::optional<Instant> firstIn;
  std::optional<Instant> lastIn;
  bool openEnded = false;
  bool anomaly = false;

  void close(Instant in, Instant out) {
    const int64_t m = std::max<int64_t>(0, WholeMinutes(out - in));
    total += m;
    append(in, out, m);
  }
  void leaveOpen(Instant in) { append(in, std::nullopt, 0); }

 private:
  void append(Instant in, std::optional<Instant> out, int64_t m) {
    models::AttendanceSession s;
    s.InTime = in;
    s.OutTime = out;
    s.WorkedMinutes = clampInt(m);
    s.SessionSeq = static_cast<int>(sessions.size()) + 1;
    sessions.push_back(std::move(s));
  }
};

// Example: in 08:00, in 09:00, out 17:00 gives an open session from 08:00 with MISSED_OUT, then
// 09:00–17:00 for 480 minutes, and marks the day as an anomaly. An out with no open session raises
// MISSED_IN and adds no session.
Pairing pairDirectional(const std::vector<Kept>& punches, Exceptions& raise) {
  Pairing p;
  bool open = false;
  for (const auto& k : punches) {
    if (*k.direction == "in") {
      if (open) {
        p.leaveOpen(*p.lastIn);
        raise(kMissedOut, kSeverityCritical);
        p.anomaly = true;
      }
      open = true;
      if (!p.firstIn) p.firstIn = k.time;
      p.lastIn = k.time;
    } else if (open) {
      p.close(*p.lastIn, k.time);
      open = false;
    } else {
      raise(kMissedIn, kSeverityCritical);
      p.anomaly = true;
    }
  }
  if (open) {
    p.leaveOpen(*p.lastIn);
    p.openEnded = true;
  }
  return p;
}

// Ignores directions and pairs by position: punches 1–2, 3–4 and so on. An odd last punch is left
// open. The caller guarantees at least one punch, since front() requires it.
Pairing pairPositional(const std::vector<Kept>& punches) {
  Pairing p;
  p.firstIn = punches.front().time;
  size_t i = 0;
  for (; i + 1 < punches.size(); i += 2) {
    p.lastIn = punches[i].time;
    p.close(punches[i].time, punches[i + 1].time);
  }
  if (i < punches.size()) {
    p.lastIn = punches[i].time;
    p.leaveOpen(punches[i].time);
    p.openEnded = true;
  }
  return p;
}

}  // namespace

Engine::Engine(std::shared_ptr<db::Pool> pool, TimeSource now) : pool_(std::move(pool)), now_(std::move(now)) {
  if (!now_) now_ = SystemNow;
}

RebuildOutput Engine::RebuildEmployeeDay(const RebuildInput& in) const {
  const Zone zone = in.Loc ? *in.Loc : Zone::UTC();
  // A zero Now counts as absent, so the engine's time source is used.
  const Instant now = (in.Now && !IsZero(*in.Now)) ? *in.Now : now_();

  RebuildOutput out;
  out.DayStatus = kStatusScheduled;
  Exceptions raise(out.Exceptions);

  // Precedence is day off, then leave, then holiday; being scheduled needs a shift and neither day
  // off nor leave.
  const bool dayOff = in.Roster && in.Roster->IsDayOff;
  const bool onLeave = in.AbsenceCode || (in.Roster && in.Roster->AbsenceCodeID);
  const bool scheduled = in.Shift && !dayOff && !onLeave;
  if (dayOff) {
    out.DayStatus = kStatusDayOff;
  } else if (onLeave) {
    out.DayStatus = kStatusAbsenceCode;
  } else if (in.IsHoliday) {
    out.DayStatus = kStatusHoliday;
  }

  // The zero window is read only when a shift exists; every use below is guarded by in.Shift or
  // scheduled.
  ShiftSpan window{ZeroInstant(), ZeroInstant()};
  if (in.Shift) window = ShiftWindow(in.WorkDate, *in.Shift, zone);
  const auto absenceCutoff = hours(in.Policy.AbsenceCutoffHours > 0 ? in.Policy.AbsenceCutoffHours : 4);

  // Every instant at which a comparison with now below can turn; a strict
  // comparison turns one microsecond (the stored precision) later.
  auto recheckAt = [&](Instant t) {
    if (t > now && (!out.RecheckAt || t < *out.RecheckAt)) out.RecheckAt = t;
  };
  if (in.Shift) {
    recheckAt(window.Start);
    recheckAt(window.Start - minutes(in.Shift->EarlyInAllowanceMins) + microseconds(1));
    recheckAt(window.End + minutes(in.Policy.LateOutAllowanceMins));
    // Matches the strict now > End + cutoff test below, which first holds one microsecond later.
    recheckAt(window.End + absenceCutoff + microseconds(1));
  }
  auto clockGap = [&] {
    if (scheduled && overlapsOutage(in.ClockOutages, window.Start, window.End, *in.Shift, now)) {
      raise(kClockGap, kSeverityWarning);
    }
  };

  std::vector<Kept> active;
  active.reserve(in.Punches.size());
  for (const auto& p : in.Punches) {
    if (!p.IsVoid) active.push_back({p.PunchTime, &p.Direction});
  }
  // A stable sort keeps input order for equal times, which decides which of two simultaneous
  // punches survives deduplication.
  std::stable_sort(active.begin(), active.end(), [](const Kept& a, const Kept& b) { return a.time < b.time; });

  const auto dupWindow = seconds(in.Policy.DuplicateWindowSeconds > 0 ? in.Policy.DuplicateWindowSeconds : 60);
  std::vector<Kept> kept;
  kept.reserve(active.size());
  for (const auto& k : active) {
    // A duplicate is measured against the last kept punch, not the last seen one. With a 60 s
    // window, punches at 0, 50 and 100 s keep 0 and 100 and drop 50.
    if (!kept.empty() && k.time - kept.back().time < dupWindow) {
      raise(kDuplicatePunch, kSeverityInfo);
      continue;
    }
    kept.push_back(k);
  }

  if (kept.empty()) {
    if (scheduled && !in.IsHoliday) {
      // Example: a shift ending at 17:00 with a 4 h cutoff becomes absent from 21:00:00.000001;
      // from shift start until then the day is open.
      if (now > window.End + absenceCutoff) {
        out.IsAbsent = true;
        out.DayStatus = kStatusAbsent;
        raise(kAbsent, kSeverityCritical);
      } else if (now >= window.Start) {
        out.DayStatus = kStatusOpen;
      }
    }
    clockGap();
    return out;
  }

  // A single punch with any other direction switches the whole day to positional pairing.
  const bool directional = std::all_of(kept.begin(), kept.end(),
                                       [](const Kept& k) { return *k.direction == "in" || *k.direction == "out"; });
  Pairing p = directional ? pairDirectional(kept, raise) : pairPositional(kept);

  // Only directional pairing can leave firstIn empty, when every kept punch is an out.
  if (!p.firstIn) {
    out.DayStatus = kStatusIncomplete;
    clockGap();
    return out;
  }

  out.FirstIn = p.firstIn;
  // LastOut is the out-time of the latest closed session; a trailing open session is skipped.
  for (auto it = p.sessions.rbegin(); it != p.sessions.rend(); ++it) {
    if (it->OutTime) {
      out.LastOut = it->OutTime;
      break;
    }
  }
  out.DayStatus = p.anomaly ? kStatusIncomplete : kStatusPresent;

  if (p.openEnded) {
    recheckAt(*p.lastIn + kOpenDayLimit);
    // With a shift, the session is still in progress until the end plus the late-out allowance and
    // a missed exit after that. Without a shift, the day is missed only 12 h after the last
    // in-punch.
    const bool inProgress = scheduled && now < window.End + minutes(in.Policy.LateOutAllowanceMins);
    const bool missedExit = !inProgress && (in.Shift || now - *p.lastIn >= kOpenDayLimit);
    if (missedExit) {
      raise(kMissedOut, kSeverityCritical);
      out.DayStatus = kStatusIncomplete;
    } else if (out.DayStatus != kStatusIncomplete) {
      out.DayStatus = kStatusOpen;
    }
  }
  const bool paired = !p.openEnded && !p.anomaly;

  if (in.Shift && !p.sessions.empty() && p.total > 0) {
    // The break actually taken between sessions counts against the unpaid break. For example, 30
    // minutes unpaid with a 20-minute gap deducts 10.
    out.BreakMinutes = clampInt(std::max<int64_t>(0, in.Shift->UnpaidBreakMins - sessionGapMinutes(p.sessions)));
  }
  out.WorkedMinutes = clampInt(std::max<int64_t>(0, p.total - out.BreakMinutes));
  out.RoundedWorkedMinutes = applyRounding(out.WorkedMinutes, in.Policy.RoundingRule);
  out.Sessions = std::move(p.sessions);

  if (dayOff) {
    raise(kWorkedDayOff, kSeverityInfo);
  } else if (!in.Roster && !in.Shift) {
    // statusUnless keeps an "incomplete" or "open" status rather than replacing it with
    // "unscheduled".
    out.DayStatus = statusUnless(out.DayStatus, kStatusUnscheduled);
    raise(kUnscheduledWork, kSeverityWarning);
  }
  if (in.IsHoliday) raise(kWorkedHoliday, kSeverityInfo);
  if (!scheduled) return out;

  const auto& shift = *in.Shift;
  if (shift.ShiftType != "flexible") {
    const int graceIn = shift.GraceInMins > 0 ? shift.GraceInMins : in.Policy.GraceInMins;
    // Lateness counts from the shift start, not from the end of grace. Start 09:00, grace 5 and
    // first in 09:07 gives 7 late minutes.
    if (*out.FirstIn > window.Start + minutes(graceIn)) {
      out.LateMinutes = clampInt(WholeMinutes(*out.FirstIn - window.Start));
      out.DayStatus = statusUnless(out.DayStatus, kStatusLate);
      raise(kLateIn, kSeverityWarning);
    }
    // Early-out is judged only on a fully paired day, since an open or anomalous day has no
    // reliable final exit.
    if (out.LastOut && paired) {
      const int graceOut = shift.GraceOutMins > 0 ? shift.GraceOutMins : in.Policy.GraceOutMins;
      if (*out.LastOut < window.End - minutes(graceOut)) {
        out.EarlyOutMinutes = clampInt(WholeMinutes(window.End - *out.LastOut));
        raise(kEarlyOut, kSeverityWarning);
      }
    }
  }
  // The day-length checks receive the session total before the break deduction.
  if (paired) checkDayLength(out, p.total, std::ref(raise), in);
  clockGap();
  return out;
}

}  // namespace kestrelon::attendance
