// The overtime rule checks: each sentence, the first failure wins, and what an
// accepted rule looks like once normalised.
#include <gtest/gtest.h>

#include <functional>

#include "overtime/admin/service.h"

namespace kestrelon::overtime {
namespace {

models::OvertimeRule Valid() {
  models::OvertimeRule r;
  r.Name = "Daily over eight hours";
  r.ScopeType = "global";
  r.RuleType = "daily";
  r.DailyThresholdMins = 480;
  r.MinBlockMins = 15;
  r.ExportCategoryCode = "OT15";
  return r;
}

models::OvertimeRule With(const std::function<void(models::OvertimeRule&)>& f) {
  models::OvertimeRule r = Valid();
  f(r);
  return r;
}

// The rule after normalisation as one line: name|scope|value|category.
std::string Normalised(const models::OvertimeRule& r) {
  return r.Name + "|" + r.ScopeType + "|" + r.ScopeValue + "|" + r.ExportCategoryCode;
}

TEST(ValidateRule, SentencesInOrder) {
  // e75 is 150 single-byte characters. The "150 bytes" case pads it to 153 bytes and is still
  // accepted, so the name is trimmed before its length is checked. The "151 bytes" case adds one
  // real character.
  const std::string e75(150, 'x');
  // 76 of these letters is 152 bytes but only 76 code points. Its rejection below shows that the
  // 150 limit counts bytes, not characters.
  std::string accented75;  // 75 code points, 150 bytes
  for (int i = 0; i < 75; ++i) accented75 += "é";
  // Each message is compared whole, so any change to a check's wording must be made here as well.
  const std::string kType = "Rule type must be daily, weekly, both, premium_day or pre_post_shift";
  const std::string kScope = "Scope must be global, department, employment_type or employee";
  const std::string kDaily = "Daily threshold must be between 1 and 1440 minutes";
  const std::string kWeekly = "Weekly threshold must be between 1 and 10080 minutes";
  const std::string kBlock = "Minimum block must be between 0 and 1440 minutes";
  const std::string kCategory = "Export category is required and must be 50 characters or fewer";
  using R = models::OvertimeRule;
  // Each case gives a label for the failure output, the rule to check and the exact message
  // expected.
  struct Case {
    std::string name;
    R rule;
    std::string want;  // empty: accepted
  };
  // The threshold cases show that daily bounds apply only to daily and both, and weekly bounds
  // only to weekly and both. For example, a weekly rule with DailyThresholdMins -5 is accepted.
  const Case cases[] = {
      {"valid", Valid(), ""},
      {"blank name", With([](R& r) { r.Name = " \t "; }), "Rule name is required"},
      {"150 bytes", With([&](R& r) { r.Name = "  " + e75 + " "; }), ""},
      {"151 bytes", With([&](R& r) { r.Name = e75 + "y"; }), "Rule name must be 150 characters or fewer"},
      {"75 two-byte letters", With([&](R& r) { r.Name = accented75; }), ""},
      {"76 two-byte letters", With([&](R& r) { r.Name = accented75 + "é"; }),
       "Rule name must be 150 characters or fewer"},
      {"type in capitals", With([](R& r) { r.RuleType = "Daily"; }), kType},
      {"no type", With([](R& r) { r.RuleType = ""; }), kType},
      {"employment type blank", With([](R& r) { r.ScopeType = "employment_type", r.ScopeValue = "  "; }),
       "A scope value is required for a employment type rule"},
      {"department blank", With([](R& r) { r.ScopeType = "department"; }),
       "A scope value is required for a department rule"},
      {"employee blank", With([](R& r) { r.ScopeType = "employee"; }), "A scope value is required for a employee rule"},
      {"scope in capitals", With([](R& r) { r.ScopeType = "Global"; }), kScope},
      {"no scope", With([](R& r) { r.ScopeType = ""; }), kScope},
      {"daily 0", With([](R& r) { r.DailyThresholdMins = 0; }), kDaily},
      {"daily 1441", With([](R& r) { r.DailyThresholdMins = 1441; }), kDaily},
      {"daily 1440", With([](R& r) { r.DailyThresholdMins = 1440; }), ""},
      {"both daily 480 weekly 0", With([](R& r) { r.RuleType = "both", r.WeeklyThresholdMins = 0; }), kWeekly},
      {"weekly 10081", With([](R& r) { r.RuleType = "weekly", r.WeeklyThresholdMins = 10081; }), kWeekly},
      {"weekly ignores daily",
       With([](R& r) { r.RuleType = "weekly", r.DailyThresholdMins = -5, r.WeeklyThresholdMins = 2400; }), ""},
      {"daily ignores weekly", With([](R& r) { r.WeeklyThresholdMins = 99999; }), ""},
      {"premium all zero", With([](R& r) {
         // premium_day needs no threshold at all, and a block of 0 is the lowest block allowed.
         r.RuleType = "premium_day", r.DailyThresholdMins = 0, r.WeeklyThresholdMins = 0, r.MinBlockMins = 0;
       }),
       ""},
      {"pre/post", With([](R& r) { r.RuleType = "pre_post_shift", r.DailyThresholdMins = 0; }), ""},
      {"block -1", With([](R& r) { r.MinBlockMins = -1; }), kBlock},
      {"block 1441", With([](R& r) { r.MinBlockMins = 1441; }), kBlock},
      {"block 1440", With([](R& r) { r.MinBlockMins = 1440; }), ""},
      {"blank category", With([](R& r) { r.ExportCategoryCode = "   "; }), kCategory},
      {"category 50", With([](R& r) { r.ExportCategoryCode = " " + std::string(50, 'c') + " "; }), ""},
      {"category 51", With([](R& r) { r.ExportCategoryCode = std::string(51, 'c'); }), kCategory},
      // The first failing check wins.
      {"name before type", With([](R& r) { r.Name = "", r.RuleType = "x"; }), "Rule name is required"},
      {"type before scope", With([](R& r) { r.RuleType = "x", r.ScopeType = "x"; }), kType},
      {"scope before threshold", With([](R& r) { r.ScopeType = "x", r.DailyThresholdMins = 0; }), kScope},
      {"daily before weekly", With([](R& r) { r.RuleType = "both", r.DailyThresholdMins = 0; }), kDaily},
      {"block before category", With([](R& r) { r.MinBlockMins = -1, r.ExportCategoryCode = ""; }), kBlock},
  };
  // The rule is copied because ValidateRule takes it by reference and normalises it in place, as
  // the next test shows.
  for (const auto& c : cases) {
    R r = c.rule;
    auto st = ValidateRule(r);
    // A successful status compares as the empty string. A wrong acceptance and a wrong message
    // both fail here, labelled with the case name.
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
    if (!st) {
      // Every rejection must be of the plain kind, not only carry the right text.
      EXPECT_EQ(st.error().kind(), ErrorKind::kPlain) << c.name;
    }
  }
}

// The fields are checked after a successful ValidateRule, because normalisation edits the rule it
// was given.
TEST(ValidateRule, Normalises) {
  using R = models::OvertimeRule;
  struct Case {
    std::string name;
    R rule;
    std::string want;
  };
  // Name, scope value and category are trimmed. A global scope drops its value. The category is
  // upper-cased even outside ASCII, while the scope value keeps its case.
  const Case cases[] = {
      {"global value cleared", With([](R& r) { r.ScopeValue = "OPS"; }), "Daily over eight hours|global||OT15"},
      {"trimmed", With([](R& r) {
         r.Name = "  Ops daily\t", r.ScopeType = "department", r.ScopeValue = " OPS ",
         r.ExportCategoryCode = " ot_ops ";
       }),
       "Ops daily|department|OPS|OT_OPS"},
      {"value kept as written", With([](R& r) { r.ScopeType = "employment_type", r.ScopeValue = "part Time"; }),
       "Daily over eight hours|employment_type|part Time|OT15"},
      {"category in any script", With([](R& r) { r.ExportCategoryCode = "überstunden"; }),
       "Daily over eight hours|global||ÜBERSTUNDEN"},
  };
  for (const auto& c : cases) {
    R r = c.rule;
    // ASSERT stops at a rejected case, since comparing the normalised form of a rejected rule
    // means nothing.
    ASSERT_TRUE(ValidateRule(r)) << c.name;
    EXPECT_EQ(Normalised(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrelon::overtime
