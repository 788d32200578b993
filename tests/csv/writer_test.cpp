// The CSV writer byte for byte: when a field is quoted, how quotes and line
// breaks inside it are written under each line ending, and record endings.
#include "csv/writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelon::csv {
namespace {

std::string Write(const std::vector<std::vector<std::string>>& records, Dialect d) {
  std::string out;
  Writer w(d, out);
  for (const auto& r : records) w.Write(r);
  return out;
}

TEST(CsvWriter, QuotesOnlyWhatNeedsQuoting) {
  struct Case {
    std::string field;
    char delimiter;
    bool quoted;
  };
  const std::vector<Case> cases = {
      {"", ',', false},
      {"plain", ',', false},
      {"a,b", ',', true},
      {"a,b", ';', false},
      {"a;b", ';', true},
      {"a|b", '|', true},
      {"a\tb", '\t', true},
      {"a\tb", ',', false},  // a tab inside, not first, is no reason to quote
      {"say \"hi\"", ',', true},
      {"line\nbreak", ',', true},
      {"cr\rhere", ',', true},
      {" leading blank", ',', true},
      {"\tleading tab", ',', true},
      {"\u00a0no-break space first", ',', true},
      {"trailing blank ", ',', false},
      {"\\.", ',', true},
      {"\\.x", ',', false},
      {"x\\.", ',', false},
      {"'=SUM(A1)", ',', false},
      {"Zoë", ',', false},
  };
  for (const auto& c : cases) EXPECT_EQ(FieldNeedsQuotes(c.field, c.delimiter), c.quoted) << "[" << c.field << "]";
}

TEST(CsvWriter, RecordsAndFieldsUnderEachLineEnding) {
  struct Case {
    std::vector<std::vector<std::string>> records;
    Dialect dialect;
    std::string want;
  };
  const Dialect crlf{',', LineEnding::kCRLF};
  const Dialect lf{',', LineEnding::kLF};
  const std::vector<Case> cases = {
      {{{"a", "b"}, {"c", "d"}}, crlf, "a,b\r\nc,d\r\n"},
      {{{"a", "b"}, {"c", "d"}}, lf, "a,b\nc,d\n"},
      {{{"only"}}, lf, "only\n"},
      {{{""}}, lf, "\n"},
      {{{"", "", ""}}, crlf, ",,\r\n"},
      {{{"x", "say \"hi\""}}, lf, "x,\"say \"\"hi\"\"\"\n"},
      // A line feed inside a field becomes CRLF, a carriage return is dropped.
      {{{"one\ntwo", "three\r\nfour", "five\rsix"}}, crlf, "\"one\r\ntwo\",\"three\r\nfour\",\"fivesix\"\r\n"},
      // With LF endings both are kept as they are.
      {{{"one\ntwo", "three\r\nfour", "five\rsix"}}, lf, "\"one\ntwo\",\"three\r\nfour\",\"five\rsix\"\n"},
      {{{"    42", "x"}}, crlf, "\"    42\",x\r\n"},
      {{{"a;b", "c,d"}}, Dialect{';', LineEnding::kLF}, "\"a;b\";c,d\n"},
      {{{"a", "b\tc"}}, Dialect{'\t', LineEnding::kLF}, "a\t\"b\tc\"\n"},
      {{{"\\."}}, lf, "\"\\.\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.records, c.dialect), c.want) << c.want;
}

TEST(CsvWriter, NoRecordsNoBytes) { EXPECT_EQ(Write({}, Dialect{}), ""); }

TEST(CsvWriter, StringViewRecords) {
  std::string out;
  Writer w(Dialect{'|', LineEnding::kCRLF}, out);
  const std::vector<std::string_view> rec = {"a|b", "c"};
  w.Write(rec);
  EXPECT_EQ(out, "\"a|b\"|c\r\n");
}

}  // namespace
}  // namespace kestrelon::csv
