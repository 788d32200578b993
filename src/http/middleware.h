// The stock middlewares of the HTTP layer: recovery, access log, cross-origin
// resource sharing and a fixed-window rate limiter.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/context.h"

namespace kestrelon::http {

// Turns an exception escaping the rest of the chain into a 500 answer with the
// fixed text kInternalErrorText (never the exception's text). The exception's
// text is kept for the access log (Context::error) and written to the log.
Handler Recover();

// One JSON line per request, written when the chain has finished:
// {"time":"15:04:05","status":200,"latency":"1.2ms","ip":"...","method":"GET",
//  "path":"/x","error":""}; time is the local time of day. The sink defaults
// to standard output.
using LineSink = std::function<void(std::string_view line)>;
Handler AccessLog(LineSink sink = nullptr);

struct CorsOptions {
  // Allowed origins separated by commas; compared without regard to letter case.
  std::string allowOrigins;
  bool allowCredentials = false;
  std::string allowMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  // Empty: a preflight's Access-Control-Request-Headers are echoed back.
  std::string allowHeaders;
  std::string exposeHeaders;
  int maxAge = 0;  // seconds; 0 leaves Access-Control-Max-Age out
};
// A preflight (OPTIONS with Access-Control-Request-Method) is answered 204
// here; other requests get the allow headers and go on. Refuses a wildcard
// origin together with credentials (an error, so the program cannot start
// with that setting).
Result<Handler> Cors(CorsOptions opts);

struct LimiterOptions {
  int max = 5;                                                 // requests allowed per window and key
  std::chrono::milliseconds window{60'000};                    // fixed window, started by a key's first request
  std::function<std::string(Context&)> key;                    // default: the client address
  Handler limitReached;                                        // default: 429 "Too Many Requests"
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
};
// Counts every request that reaches it (whatever its outcome). Counters are
// held in memory and synchronised inside; expired windows are swept.
Handler FixedWindowLimiter(LimiterOptions opts);

}  // namespace kestrelon::http
