/*
 * Formats log lines as JSON objects and writes them one per line, either to standard error or to a
 * sink installed with SetSink. Line collects fields, and Msg builds the final object from the
 * process-wide layout and time format, both atomics that can be switched at any time. Write adds
 * the line feed and holds g_mu, so lines from threads of this process do not interleave and a sink
 * swap cannot race a write. Plain writes a timestamped text line through the same path.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace kestrelon::log {

namespace {

std::atomic<TimeFormat> g_format{TimeFormat::kRFC3339};
std::atomic<Layout> g_layout{Layout::kStandard};
std::mutex g_mu;
// Empty means standard error; guarded by g_mu.
std::function<void(std::string_view)> g_sink;

void Write(std::string line) {
  line += '\n';
  std::lock_guard lock(g_mu);
  if (g_sink) {
    // The sink receives the line without its trailing line feed.
    g_sink(std::string_view(line).substr(0, line.size() - 1));
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // Loops over partial writes. A failed or zero-length write drops the rest of the line, since
  // logging has nowhere to report it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only for a value outside the enum; falls back to info.
  return "info";
}

std::chrono::seconds LocalOffset(time_t now) {
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_gmtoff is the local offset east of UTC at that instant, e.g. 3600 for UTC+1, so daylight
  // saving is applied per call.
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace

void SetTimeFormat(TimeFormat f) { g_format = f; }
void SetLayout(Layout l) { g_layout = l; }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

Line& Line::Str(std::string_view key, std::string_view v) { return Field(key, std::string(v)); }
Line& Line::Int(std::string_view key, int64_t v) { return Field(key, v); }
Line& Line::Bool(std::string_view key, bool v) { return Field(key, v); }
Line& Line::Field(std::string_view key, Json v) {
  fields_[std::string(key)] = std::move(v);
  return *this;
}
// Err and ErrText share the "error" key, so the last one called wins.
Line& Line::Err(const kestrelon::Error& e) { return Field("error", e.text()); }
Line& Line::ErrText(std::string_view text) { return Field("error", std::string(text)); }

void Line::Msg(std::string_view message) {
  Json out = Json::object();
  if (g_layout == Layout::kAppliance) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(SystemNow());
    const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string ts = FormatRFC3339(now, LocalOffset(secs));
    out["time"] = std::move(ts);
    // Fatal is shown as ERROR in this layout, though the process still exits below. Upper-casing
    // with ch - 'a' + 'A' relies on every level name being lower-case ASCII.
    std::string level = LevelName(level_ == Level::kFatal ? Level::kError : level_);
    for (char& ch : level) ch = static_cast<char>(ch - 'a' + 'A');
    out["level"] = std::move(level);
    out["msg"] = std::string(message);
    // Fields are copied after time, level and msg, so a field with one of those names replaces it.
    for (auto& [k, v] : fields_.items()) out[k] = v;
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a bad field value
    // cannot abort logging.
    Write(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (level_ == Level::kFatal) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return;
  }
  // A field named level overwrites the level, while time and message are set afterwards and
  // overwrite same-named fields.
  out["level"] = LevelName(level_);
  for (auto& [k, v] : fields_.items()) out[k] = v;
  const auto now = SystemNow();
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (g_format == TimeFormat::kUnixSeconds) {
    out["time"] = static_cast<int64_t>(secs);
  } else {
    out["time"] = FormatRFC3339Seconds(now, LocalOffset(secs));
  }
  out["message"] = std::string(message);
  Write(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Flushes the C streams, then exits with status 1 without running destructors or atexit
  // handlers.
  if (level_ == Level::kFatal) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void Plain(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  // The 32-byte buffer holds the 20 characters of "2026/12/16 07:07:58 " plus the terminator.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  Write(std::string(buf) + std::string(message));
}

void PlainFatal(std::string_view message) {
  Plain(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kestrelon::log
