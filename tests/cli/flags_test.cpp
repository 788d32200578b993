/*
 * Exercises cli::FlagSet, whose String, Bool and Int methods bind a flag name to a caller's
 * variable, with a default and help text, before Parse walks the arguments. Parse returns an
 * outcome (kOk, kHelp or kError) and a message, and Args then yields the arguments left after the
 * flags. The tests cover the accepted spellings, the refused ones with their exact messages, and
 * the Usage text.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace kestrelon::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string message;
  std::string since;
  bool verbose;
  int64_t count;
  std::vector<std::string> rest;
};

// A fresh FlagSet per call means no value carries over between cases; any flag the arguments leave
// unset keeps the default given here.
Parsed ParseArgs(const std::vector<std::string>& args) {
  FlagSet fs("replay");
  Parsed p{};
  fs.String("since", &p.since, "1970-01-01T00:00:00Z", "inclusive received-at cutoff (RFC3339)");
  fs.Bool("v", &p.verbose, false, "verbose");
  fs.Int("count", &p.count, 3, "how many");
  auto r = fs.Parse(args);
  p.outcome = r.outcome;
  p.message = r.message;
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, AcceptsTheOptionForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string since;
    bool verbose;
    int64_t count;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "1970-01-01T00:00:00Z", false, 3, {}},
      {{"-since", "2024-06-01T00:00:00Z"}, "2024-06-01T00:00:00Z", false, 3, {}},
      {{"-since=2024-06-01T00:00:00Z"}, "2024-06-01T00:00:00Z", false, 3, {}},
      {{"--since", "x"}, "x", false, 3, {}},
      {{"--since=a=b"}, "a=b", false, 3, {}},
      {{"-since="}, "", false, 3, {}},
      {{"-v"}, "1970-01-01T00:00:00Z", true, 3, {}},
      {{"-v", "false"}, "1970-01-01T00:00:00Z", true, 3, {"false"}},  // a bool takes no separate value
      {{"-v=false", "-count", "-7"}, "1970-01-01T00:00:00Z", false, -7, {}},
      {{"-since", "-v"}, "-v", false, 3, {}},  // a value may start with a minus
      {{"extra", "-v"}, "1970-01-01T00:00:00Z", false, 3, {"extra", "-v"}},
      {{"-v", "--", "-since", "x"}, "1970-01-01T00:00:00Z", true, 3, {"-since", "x"}},
      {{"-", "-v"}, "1970-01-01T00:00:00Z", false, 3, {"-", "-v"}},
  };
  // Parsing stops at the first non-flag argument or at a lone "-", and everything from that point
  // goes to Args untouched. "--" also stops it but is dropped itself. A bool takes a value only as
  // "-v=false", so a following "false" is a plain argument.
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(p.outcome, O::kOk) << p.message;
    EXPECT_EQ(p.since, c.since);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// -h, --help and even -help=1 all answer kHelp with an empty message. An unknown flag is reported
// with a single leading dash however it was spelled. Three dashes or an empty name is bad syntax.
// Int refuses a value with a leading space.
TEST(FlagSet, RefusesMalformedOptionsAndAnswersHelp) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
      {{"-help=1"}, O::kHelp, ""},
      {{"-sincex", "1"}, O::kError, "flag provided but not defined: -sincex"},
      {{"--nope=1"}, O::kError, "flag provided but not defined: -nope"},
      {{"-since"}, O::kError, "flag needs an argument: -since"},
      {{"---since", "x"}, O::kError, "bad flag syntax: ---since"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"-v=maybe"}, O::kError, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-count", " 4"}, O::kError, "invalid value \" 4\" for flag -count: parse error"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.message, c.message);
  }
}

// Usage sorts flags by name and puts a type word after each non-bool flag. Each line of a
// multi-line help text is indented on its own line. A default is shown only when it is not the
// zero value, so the empty string, 0 and false show none. The short "-v" line keeps its help on
// the same line after a tab.
TEST(FlagSet, UsageListsOptionsByNameWithDefaults) {
  FlagSet fs("replay");
  std::string since, empty;
  bool v;
  int64_t n;
  fs.String("since", &since, "1970-01-01T00:00:00Z", "inclusive received-at cutoff (RFC3339)");
  fs.Bool("v", &v, false, "verbose");
  fs.Int("count", &n, 0, "how many\nat most");
  fs.String("e", &empty, "", "empty default");
  EXPECT_EQ(fs.Usage(),
            "Usage of replay:\n"
            "  -count int\n    \thow many\n    \tat most\n"
            "  -e string\n    \tempty default\n"
            "  -since string\n    \tinclusive received-at cutoff (RFC3339) (default \"1970-01-01T00:00:00Z\")\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace kestrelon::cli
