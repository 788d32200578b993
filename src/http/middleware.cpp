/*
 * Builds the stock middlewares as Handler closures that run around the rest of the chain through
 * Context::Next. Recover catches what escapes, records its text with SetError and answers 500.
 * AccessLog logs a 500 and rethrows, so its error field is filled for a handled failure only when
 * Recover runs after it in the chain. Cors checks its options once and answers preflights itself.
 * FixedWindowLimiter shares one mutex-guarded counter map among all copies of its closure through
 * a shared_ptr.
 */
#include "http/middleware.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "common/json.h"
#include "common/text.h"
#include "http/app.h"
#include "log/log.h"

namespace kestrelon::http {

namespace {

void AnswerInternalError(Context& c) { c.Text(500, std::string(kInternalErrorText)); }

// Only the local hour, minute and second are kept; the date is left out.
std::string LocalTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Below 1000 microseconds whole microseconds are written; up to one second milliseconds with three
// decimals (1500 us gives "1.500ms"); beyond that seconds ("2.500s" for 2.5e6 us).
std::string Latency(std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  char buf[32];
  if (us < 1000) {
    std::snprintf(buf, sizeof buf, "%.0f\xc2\xb5s", us);
  } else if (us < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3fms", us / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.3fs", us / 1e6);
  }
  return buf;
}

void WriteStdout(std::string_view line) {
  // A single mutex keeps lines from concurrent requests from interleaving, and each line is
  // flushed at once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Handler Recover() {
  return [](Context& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // The text is recorded before answering, so an AccessLog that runs before Recover in the chain
    // logs it; the 500 text replaces any body written so far.
    c.SetError(what);
    log::Error().ErrText(what).Str("method", c.Method()).Str("path", c.Path()).Msg("panic recovered");
    AnswerInternalError(c);
  };
}

Handler AccessLog(LineSink sink) {
  if (!sink) sink = WriteStdout;
  return [sink](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    auto write = [&](int status, std::string_view error) {
      Json line = Json::object();
      line["time"] = LocalTimeOfDay();
      line["status"] = status;
      line["latency"] = Latency(std::chrono::steady_clock::now() - start);
      line["ip"] = c.ClientAddress();
      line["method"] = c.Method();
      line["path"] = c.Path();
      line["error"] = error;
      // With the replace error handler, invalid UTF-8 (in the path, say) is replaced instead of
      // making dump throw.
      sink(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    try {
      c.Next();
    } catch (const std::exception& e) {
      // The exception is logged as 500 and rethrown, so an outer handler or the server still
      // answers it.
      write(500, e.what());
      throw;
    } catch (...) {
      write(500, "unknown exception");
      throw;
    }
    write(c.res().status, c.error());
  };
}

Result<Handler> Cors(CorsOptions o) {
  std::vector<std::string> origins;
  for (const auto& piece : Split(o.allowOrigins, ',')) {
    // Origins are trimmed and lower-cased, and empty entries from stray commas are dropped.
    std::string origin = AsciiLower(TrimSpace(piece));
    if (!origin.empty()) origins.push_back(std::move(origin));
  }
  const bool wildcard = std::find(origins.begin(), origins.end(), "*") != origins.end();
  if (wildcard && o.allowCredentials) {
    return PlainError(
        "CORS: credentials cannot be allowed together with the wildcard origin \"*\"; list the allowed origins");
  }
  return [o = std::move(o), origins = std::move(origins), wildcard](Context& c) {
    const std::string origin(c.Header("Origin"));
    std::string allowOrigin;
    if (wildcard) {
      allowOrigin = "*";
    } else if (!origin.empty() && std::find(origins.begin(), origins.end(), AsciiLower(origin)) != origins.end()) {
      allowOrigin = origin;
    }
    Headers& h = c.res().headers;
    const bool preflight = c.Method() == "OPTIONS" && !c.Header("Access-Control-Request-Method").empty();
    if (!preflight) {
      // Vary: Origin is added even when the origin is not allowed, and the allow headers are set
      // before Next so later handlers answer with them.
      h.Add("Vary", "Origin");
      if (!allowOrigin.empty()) {
        h.Set("Access-Control-Allow-Origin", allowOrigin);
        if (o.allowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
        if (!o.exposeHeaders.empty()) h.Set("Access-Control-Expose-Headers", o.exposeHeaders);
      }
      c.Next();
      return;
    }
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    if (!allowOrigin.empty()) {
      h.Set("Access-Control-Allow-Origin", allowOrigin);
      h.Set("Access-Control-Allow-Methods", o.allowMethods);
      if (o.allowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
      std::string allowHeaders = o.allowHeaders;
      if (allowHeaders.empty()) allowHeaders = std::string(c.Header("Access-Control-Request-Headers"));
      if (!allowHeaders.empty()) h.Set("Access-Control-Allow-Headers", allowHeaders);
      if (o.maxAge > 0) h.Set("Access-Control-Max-Age", std::to_string(o.maxAge));
    }
    // A preflight never reaches Next; an origin that is not allowed still gets 204, only without
    // allow headers.
    c.Status(204);
  };
}

Handler FixedWindowLimiter(LimiterOptions o) {
  using Clock = std::chrono::steady_clock;
  if (!o.key) o.key = [](Context& c) { return c.ClientAddress(); };
  if (!o.limitReached) o.limitReached = [](Context& c) { c.Text(429, "Too Many Requests"); };
  if (!o.now) o.now = [] { return Clock::now(); };
  struct Window {
    int count = 0;
    Clock::time_point end;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, Window> windows;
    Clock::time_point nextSweep;
  };
  auto st = std::make_shared<State>();
  return [o = std::move(o), st](Context& c) {
    const std::string key = o.key(c);
    const Clock::time_point now = o.now();
    int count;
    Clock::time_point end;
    {
      std::lock_guard lock(st->mu);
      // The sweep runs at most once per window length and removes windows that have ended, so the
      // map holds only keys seen in about the last window or two.
      if (now >= st->nextSweep) {
        std::erase_if(st->windows, [&](const auto& kv) { return now >= kv.second.end; });
        st->nextSweep = now + o.window;
      }
      Window& w = st->windows[key];
      // A new key or an ended window starts a fresh window at now; a request in a running window
      // does not extend it.
      if (w.count == 0 || now >= w.end) w = Window{0, now + o.window};
      count = ++w.count;
      end = w.end;
    }
    // Rounded up to whole seconds: 1.2 s left gives 2.
    const auto reset = std::chrono::ceil<std::chrono::seconds>(end - now).count();
    // The request is counted before this check, so with max 5 the sixth and later requests in a
    // window get Retry-After and the limit answer, and each one still counts.
    if (count > o.max) {
      c.SetHeader("Retry-After", std::to_string(reset));
      o.limitReached(c);
      return;
    }
    c.SetHeader("X-RateLimit-Limit", std::to_string(o.max));
    c.SetHeader("X-RateLimit-Remaining", std::to_string(o.max - count));
    c.SetHeader("X-RateLimit-Reset", std::to_string(reset));
    c.Next();
  };
}

}  // namespace kestrelon::http
