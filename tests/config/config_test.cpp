/*
 * Checks how Load() builds its settings from environment variables: the defaults when a variable
 * is unset, how numeric settings are parsed, bounded or replaced by their default, how the origin
 * list is split, and when a production start exits. The fixture unsets every variable in kVars
 * before each test. Each test therefore starts from the defaults and sets only what it checks, and
 * a variable missing from kVars could carry over from one test into the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/config.h"

namespace kestrelon::config {
namespace {

const char* kVars[] = {"PORT",       "DATABASE_URL",        "SITE_TIMEZONE", "SESSION_SECRET",
                       "ENV",        "POLL_INTERVAL_SEC",   "JOURNAL_DIR",   "CORS_ALLOWED_ORIGINS",
                       "EXPORT_DIR", "SESSION_IDLE_MINUTES"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
};

TEST_F(ConfigTest, Defaults) {
  Config c = Load();
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.DatabaseURL, "postgres://postgres@localhost:5432/kestrelon?sslmode=disable");
  EXPECT_EQ(c.SiteTimezone, "America/Jamaica");
  EXPECT_EQ(c.Environment, "development");
  EXPECT_EQ(c.PollIntervalSec, 60);
  EXPECT_EQ(c.SessionIdleMinutes, 30);
  EXPECT_EQ(c.AllowedOrigins, (std::vector<std::string>{"http://localhost:3000", "http://127.0.0.1:3000"}));
  EXPECT_TRUE(c.JournalDir.empty());
  EXPECT_FALSE(c.JournalEnabled());
}

// Values under 15, negatives, a leading blank and trailing junk after any number of digits all
// fall back to 60 rather than clamping to 15. Only values that are too large clamp, to 86400. So
// "14" gives 60, not 15, while "2147483648" gives 86400.
TEST_F(ConfigTest, PollInterval) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"14", 60},
               {"15", 15},
               {"abc", 60},
               {" 30", 60},
               {"30", 30},
               {"-20", 60},
               {"", 60},
               // Large values clamp to a day, beyond 32 and 64 bits too.
               {"86400", 86400},
               {"86401", 86400},
               {"+86401", 86400},
               {"2147483648", 86400},
               {"99999999999999999999999", 86400},
               {"-99999999999999999999999", 60},
               {"9999999999999999999x", 60}};
  for (const auto& c : cases) {
    // The third argument 1 overwrites the value left by the previous case.
    setenv("POLL_INTERVAL_SEC", c.in, 1);
    EXPECT_EQ(Load().PollIntervalSec, c.want) << "'" << c.in << "'";
  }
}

// Unlike the poll interval, blanks around the number are trimmed and 0 is accepted. Negatives,
// including ones beyond 32 bits, and text that is not a number fall back to 30. Large values clamp
// to 1440.
TEST_F(ConfigTest, SessionIdleMinutesIsTrimmed) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{" 0 ", 0},
               {"-1", 30},
               {"45", 45},
               {"x", 30},
               {"  ", 30},
               // Large values clamp to the session's absolute life (a day).
               {"1440", 1440},
               {" 1441\t", 1440},
               {"4294967296", 1440},
               {"153722867280912930", 1440},
               {"99999999999999999999999", 1440},
               {"-4294967296", 30},
               // Longer than a string's inline buffer: read from the heap.
               {"                                                              45                               ", 45}};
  for (const auto& c : cases) {
    setenv("SESSION_IDLE_MINUTES", c.in, 1);
    EXPECT_EQ(Load().SessionIdleMinutes, c.want) << "'" << c.in << "'";
  }
}

// A value of only blanks counts as unset and keeps the defaults. A value whose comma-separated
// pieces all trim to nothing gives an empty list. Each origin is trimmed, and empty pieces between
// origins are dropped.
TEST_F(ConfigTest, AllowedOrigins) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {" , ,, ", {}},
      {"https://a.example, https://b.example,,https://c.example",
       {"https://a.example", "https://b.example", "https://c.example"}},
      {"   ", {"http://localhost:3000", "http://127.0.0.1:3000"}},
  };
  for (const auto& c : cases) {
    setenv("CORS_ALLOWED_ORIGINS", c.in, 1);
    EXPECT_EQ(Load().AllowedOrigins, c.want) << "'" << c.in << "'";
  }
}

// ENV matches only the exact lowercase "production". EXPECT_EXIT runs Load in a child process that
// must exit with status 1 and print the message on stderr. A JOURNAL_DIR of only blanks leaves the
// journal off.
TEST_F(ConfigTest, ProductionIsExactAndNeedsSecret) {
  setenv("ENV", "Production", 1);
  Config c = Load();
  EXPECT_FALSE(c.IsProduction());
  setenv("JOURNAL_DIR", "  \t", 1);
  EXPECT_FALSE(Load().JournalEnabled());
  setenv("ENV", "production", 1);
  EXPECT_EXIT(Load(), ::testing::ExitedWithCode(1), "SESSION_SECRET must be set when ENV=production");
  setenv("SESSION_SECRET", "s3cret", 1);
  EXPECT_TRUE(Load().IsProduction());
}

// PORT and JOURNAL_DIR keep their leading blanks, and a journal path that is not all blank turns
// the journal on.
TEST_F(ConfigTest, TextSettingsTakenAsGiven) {
  setenv("PORT", " 9090", 1);
  setenv("JOURNAL_DIR", " /var/journal", 1);
  Config c = Load();
  EXPECT_EQ(c.Port, " 9090");
  EXPECT_EQ(c.JournalDir, " /var/journal");
  EXPECT_TRUE(c.JournalEnabled());
}

}  // namespace
}  // namespace kestrelon::config
