#include "config/config.h"

#include <cstdlib>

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
    auto n = ParseInt(v);
    c.PollIntervalSec = (n && *n >= 15 && *n <= INT32_MAX) ? static_cast<int>(*n) : 60;
  }

  c.SessionIdleMinutes = 30;
  if (std::string_view v = TrimSpace(Env("SESSION_IDLE_MINUTES")); !v.empty()) {
    auto n = ParseInt(v);
    c.SessionIdleMinutes = (n && *n >= 0 && *n <= INT32_MAX) ? static_cast<int>(*n) : 30;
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
