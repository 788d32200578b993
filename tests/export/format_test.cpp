// The text rules of a payroll file as tables: durations in each format,
// dates in each pattern, safe names, file names and the path test.
#include "export/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kestrelon::exports {
namespace {

// Each minute count is checked in all three formats and under an unknown format name. Negative
// counts put the sign before the hours. For example, 125 minutes is 2 h 5 min, so "02:05", and 125
// / 60 = 2.0833.. rounds to "2.08".
TEST(ExportFormat, DurationsAreExactIntegerArithmetic) {
  struct Case {
    int64_t minutes;
    std::string decimal, hhmm, whole;
  };
  const std::vector<Case> cases = {
      {0, "0.00", "00:00", "0"},
      {1, "0.02", "00:01", "1"},  // 0.01666.. rounds up
      {2, "0.03", "00:02", "2"},  // 0.0333.. rounds down
      {3, "0.05", "00:03", "3"},
      {59, "0.98", "00:59", "59"},
      {60, "1.00", "01:00", "60"},
      {90, "1.50", "01:30", "90"},
      {125, "2.08", "02:05", "125"},
      {481, "8.02", "08:01", "481"},
      {599, "9.98", "09:59", "599"},
      {600, "10.00", "10:00", "600"},
      {6000, "100.00", "100:00", "6000"},
      {10079, "167.98", "167:59", "10079"},
      {-1, "-0.02", "-00:01", "-1"},
      {-125, "-2.08", "-02:05", "-125"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration(c.minutes, kDecimalHours), c.decimal) << c.minutes;
    EXPECT_EQ(duration(c.minutes, kHoursMinutes), c.hhmm) << c.minutes;
    EXPECT_EQ(duration(c.minutes, kWholeMinutes), c.whole) << c.minutes;
    // Any format other than the two named ones is decimal hours.
    EXPECT_EQ(duration(c.minutes, "something else"), c.decimal) << c.minutes;
  }
}

// Every minute count of a long month against the rational m / 60 rounded to
// the nearest hundredth: hundredths = m * 5 / 3, whose remainder is never a
// half, so a remainder of 2 (two thirds) rounds up.
TEST(ExportFormat, DecimalHoursMatchTheExactQuotientForEveryMinuteOfAMonth) {
  // The upper bound of 31 * 24 * 60 = 44640 minutes covers the longest month.
  for (int64_t m = 0; m <= 31 * 24 * 60; ++m) {
    // Worked numbers: m = 1 gives 5 / 3 = 1 with remainder 2, so 2 hundredths, "0.02". m = 2 gives
    // 10 / 3 = 3 with remainder 1, so 3 hundredths, "0.03".
    const int64_t hundredths = m * 5 / 3 + (m * 5 % 3 == 2 ? 1 : 0);
    char want[32];
    std::snprintf(want, sizeof want, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    // ASSERT stops at the first mismatch, so a faulty formatter reports one minute count instead
    // of tens of thousands.
    ASSERT_EQ(duration(m, kDecimalHours), want) << m;
  }
}

// Whole minutes must print both int64 limits unchanged, including the minimum, whose magnitude has
// no positive int64 counterpart.
TEST(ExportFormat, DurationOfTheExtremes) {
  EXPECT_EQ(duration(std::numeric_limits<int64_t>::max(), kWholeMinutes), "9223372036854775807");
  EXPECT_EQ(duration(std::numeric_limits<int64_t>::min(), kWholeMinutes), "-9223372036854775808");
  // 2^63 - 1 minutes: 153722867280912930 hours and 7 minutes.
  EXPECT_EQ(duration(std::numeric_limits<int64_t>::max(), kHoursMinutes), "153722867280912930:07");
  // The leftover 7 minutes is 0.1166.. hours, so the same hour count gets the fraction ".12".
  EXPECT_EQ(duration(std::numeric_limits<int64_t>::max(), kDecimalHours), "153722867280912930.12");
}

// Both the empty pattern and the unlisted "dd.MM.yyyy" fall back to the ISO form. Year 0999 keeps
// its leading zero in every pattern.
TEST(ExportFormat, DatesInEachPattern) {
  struct Case {
    std::string date, pattern, want;
  };
  const std::vector<Case> cases = {
      {"2026-03-07", "yyyy-MM-dd", "2026-03-07"}, {"2026-03-07", "dd/MM/yyyy", "07/03/2026"},
      {"2026-03-07", "MM/dd/yyyy", "03/07/2026"}, {"2026-12-31", "MM/dd/yyyy", "12/31/2026"},
      {"2026-12-31", "", "2026-12-31"},           {"2026-12-31", "dd.MM.yyyy", "2026-12-31"},
      {"0999-01-02", "dd/MM/yyyy", "02/01/0999"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDate(*ParseDate(c.date), c.pattern), c.want) << c.date << c.pattern;
}

// As the cases show, each run of characters outside letters, digits, '.', '_' and '-' becomes one
// underscore. Leading and trailing dots, underscores and spaces are then trimmed, while hyphens
// stay. "é" spans two UTF-8 bytes yet yields a single underscore. A name with nothing left becomes
// "period".
TEST(ExportFormat, SafeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jan 2026 / Week 1", "Jan_2026_Week_1"},
      {"2026-01.a_b", "2026-01.a_b"},
      {"  padded  ", "padded"},
      {"..hidden..", "hidden"},
      {"_a_", "a"},
      {"Période été", "P_riode_t"},
      {"a//b", "a_b"},
      {"../../etc/passwd", "etc_passwd"},
      {"/ * ?", "period"},
      {"", "period"},
      {"...", "period"},
      {"-dash-", "-dash-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeName(in), want) << in;
}

// The name is "export_", the safe name, the first eight characters of the id, "_v", the version
// and ".csv". "#!" has no usable character, so it becomes "period".
TEST(ExportFormat, BatchFileName) {
  EXPECT_EQ(batchFileName("Jan 2026 / Week 1", "3f2a9c1e-0000-4000-8000-000000000001", 1),
            "export_Jan_2026_Week_1_3f2a9c1e_v1.csv");
  EXPECT_EQ(batchFileName("#!", "3f2a9c1e-0000-4000-8000-000000000001", 12), "export_period_3f2a9c1e_v12.csv");
}

// Both paths are cleaned before comparing, so "sub/../a.csv" stays inside and "../a.csv" escapes.
// The directory itself is not within itself. Matching works on whole components, so "/srv/export"
// is outside "/srv/exp". A relative candidate is never within an absolute directory.
TEST(ExportFormat, PathWithin) {
  struct Case {
    std::string dir, candidate;
    bool within;
  };
  const std::vector<Case> cases = {
      {"/srv/exp", "/srv/exp/a.csv", true},
      {"/srv/exp/", "/srv/exp/a.csv", true},
      {"/srv/exp", "/srv/exp/sub/a.csv", true},
      {"/srv/exp", "/srv/exp/sub/../a.csv", true},
      {"/srv/exp", "/srv/exp//./a.csv", true},
      {"/srv/exp", "/srv/exp/..a.csv", true},  // a name that starts with two dots
      {"/srv/exp", "/srv/exp", false},
      {"/srv/exp", "/srv/exp/", false},
      {"/srv/exp", "/srv/exp/.", false},
      {"/srv/exp", "/srv", false},
      {"/srv/exp", "/srv/exp/../a.csv", false},
      {"/srv/exp", "/srv/exp/../../etc/passwd", false},
      {"/srv/exp", "/srv/export/a.csv", false},  // a sibling sharing the prefix
      {"/srv/exp", "/etc/passwd", false},
      {"/srv/exp", "exp/a.csv", false},  // relative against absolute
      {"exp", "exp/a.csv", true},
      {"exp", "other/a.csv", false},
      {"../exp", "a.csv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathWithin(c.dir, c.candidate), c.within) << c.dir << " " << c.candidate;
}

// For an absolute path, ".." above the root is dropped; for a relative one it is kept. joinPath
// adds no second slash after a trailing one.
TEST(ExportFormat, CleanAndJoin) {
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("/"), "/");
  EXPECT_EQ(cleanPath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(cleanPath("/../a"), "/a");
  EXPECT_EQ(cleanPath("../a/.."), "..");
  EXPECT_EQ(joinPath("/tmp/kestrelon_exports/", "x.csv"), "/tmp/kestrelon_exports/x.csv");
  EXPECT_EQ(joinPath("exports", "x.csv"), "exports/x.csv");
}

}  // namespace
}  // namespace kestrelon::exports
