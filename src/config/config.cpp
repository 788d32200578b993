#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/text.h"
#include "log/log.h"

namespace kestrelon::config {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string EnvOr(const char* name, const char* fallback) {
  std::string v = Env(name);
  return v.empty() ? std::string(fallback) : v;
}

// A base-10 integer setting: nullopt when it does not parse (the caller's
// default applies). A number above max, however many digits it has, reads as
// max; one below min is returned as it is for the caller to refuse.
std::optional<int64_t> Bounded(std::string_view text, int64_t max) {
  if (auto n = ParseInt(text)) return std::min(*n, max);
  // Digits beyond the 64-bit range: still a number, just a large one.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  return max;
}

}  // namespace

bool Config::JournalEnabled() const { return !TrimSpace(JournalDir).empty(); }

Config Load() {
  Config c;
  c.Port = EnvOr("PORT", "8080");
  c.DatabaseURL = EnvOr("DATABASE_URL", kDefaultDatabaseURL);
  c.SiteTimezone = EnvOr("SITE_TIMEZONE", "America/Jamaica");
  c.SessionSecret = Env("SESSION_SECRET");
  c.Environment = EnvOr("ENV", "development");

  c.PollIntervalSec = 60;
  if (std::string v = Env("POLL_INTERVAL_SEC"); !v.empty()) {
    auto n = Bounded(v, kMaxPollIntervalSec);
    c.PollIntervalSec = (n && *n >= 15) ? static_cast<int>(*n) : 60;
  }

  c.SessionIdleMinutes = 30;
  const std::string idle = Env("SESSION_IDLE_MINUTES");
  if (std::string_view v = TrimSpace(idle); !v.empty()) {
    auto n = Bounded(v, kMaxSessionIdleMinutes);
    c.SessionIdleMinutes = (n && *n >= 0) ? static_cast<int>(*n) : 30;
  }

  if (c.IsProduction() && c.SessionSecret.empty()) {
    log::PlainFatal("SESSION_SECRET must be set when ENV=production");
  }

  std::string origins(TrimSpace(Env("CORS_ALLOWED_ORIGINS")));
  if (origins.empty()) {
    c.AllowedOrigins = {"http://localhost:3000", "http://127.0.0.1:3000"};
  } else {
    for (const auto& piece : Split(origins, ',')) {
      std::string_view p = TrimSpace(piece);
      if (!p.empty()) c.AllowedOrigins.emplace_back(p);
    }
  }

  c.JournalDir = Env("JOURNAL_DIR");
  c.ExportDir = Env("EXPORT_DIR");
  return c;
}

}  // namespace kestrelon::config
