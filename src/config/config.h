// Config: the settings every program reads once from the environment.
#pragma once

#include <string>
#include <vector>

namespace kestrelon::config {

inline constexpr char kDefaultDatabaseURL[] = "postgres://postgres@localhost:5432/kestrelon?sslmode=disable";

// Larger numeric settings are read as these maxima. A clock polled less than
// once a day risks filling its record memory; an idle timeout beyond the
// session's absolute life of 24 hours can never be reached.
inline constexpr int kMaxPollIntervalSec = 24 * 60 * 60;
inline constexpr int kMaxSessionIdleMinutes = 24 * 60;

struct Config {
  std::string Port;
  std::string DatabaseURL;
  std::string SiteTimezone;
  std::string SessionSecret;
  std::string Environment;
  int PollIntervalSec = 60;
  std::string JournalDir;
  std::vector<std::string> AllowedOrigins;
  std::string ExportDir;
  int SessionIdleMinutes = 30;

  // Exactly "production", byte for byte.
  bool IsProduction() const { return Environment == "production"; }
  // The journal is enabled when JOURNAL_DIR, trimmed, is non-empty.
  bool JournalEnabled() const;
};

// Never fails: malformed numbers fall back to their defaults, numbers above
// the maxima above read as the maxima. The one refusal,
// production without SESSION_SECRET, writes the plain-text fatal line and exits 1.
Config Load();

}  // namespace kestrelon::config
