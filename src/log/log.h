// The process-wide JSON-lines logger on standard error, and the plain-text
// logger beside it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace kestrelon::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };
enum class TimeFormat {
  kRFC3339,      // the tools' default: RFC 3339 text with the local offset
  kUnixSeconds,  // the services: whole Unix seconds as an integer
};

void SetTimeFormat(TimeFormat f);

enum class Layout {
  kStandard,   // "level", fields, "time", "message"; level in lower case
  kAppliance,  // the appliance manager's lines: "time" (RFC 3339 with milliseconds),
               // "level" in capitals ("INFO"), "msg", then the fields
};
void SetLayout(Layout l);
// Redirects every line (JSON and plain) to a sink, for tests; nullptr restores
// standard error.
void SetSink(std::function<void(std::string_view line)> sink);

// One log line; members are written in the order they are added. The line is
// written when Msg is called; a fatal line then ends the process with status 1.
class Line {
 public:
  explicit Line(Level level) : level_(level) {}
  Line& Str(std::string_view key, std::string_view v);
  Line& Int(std::string_view key, int64_t v);
  Line& Bool(std::string_view key, bool v);
  Line& Field(std::string_view key, Json v);
  Line& Err(const Error& e);
  Line& ErrText(std::string_view text);
  void Msg(std::string_view message);

 private:
  Level level_;
  Json fields_ = Json::object();
};

inline Line Debug() { return Line(Level::kDebug); }
inline Line Info() { return Line(Level::kInfo); }
inline Line Warn() { return Line(Level::kWarn); }
inline Line Error() { return Line(Level::kError); }
inline Line Fatal() { return Line(Level::kFatal); }

// "2026/12/16 07:07:58 message" in local time.
void Plain(std::string_view message);
[[noreturn]] void PlainFatal(std::string_view message);

}  // namespace kestrelon::log
