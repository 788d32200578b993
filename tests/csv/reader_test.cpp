// The CSV reader: quoting, record and line ends, the same field count in
// every record, and the faults it refuses, with the line each fault names.
#include "csv/reader.h"

#include <gtest/gtest.h>

namespace kestrelon::csv {
namespace {

// One accepted input: a label for failure messages, the CSV text and the records expected from it.
struct Good {
  std::string name;
  std::string data;
  std::vector<Record> want;
};

// Empty lines anywhere are skipped, and CRLF inside a quoted field is read as LF, while a lone CR
// stays as data. Blanks and a leading byte-order mark stay part of the field. Empty input, or
// input with only blank lines, gives no records.
TEST(CsvReader, ReadsRecords) {
  const Good cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final newline", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"empty fields", "a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},
      {"trailing comma is an empty field", "a,\n1,\n", {{"a", ""}, {"1", ""}}},
      {"empty lines skipped", "\na,b\n\r\n\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"quoted comma and doubled quote", "a,b\n\"x, y\",\"say \"\"hi\"\"\"\n", {{"a", "b"}, {"x, y", "say \"hi\""}}},
      {"quoted newline, CRLF read as LF", "a,b\n\"two\r\nlines\",2\n", {{"a", "b"}, {"two\nlines", "2"}}},
      {"empty quoted field", "a,b\n\"\",2\n", {{"a", "b"}, {"", "2"}}},
      {"blanks kept", " a , b \n 1 ,2\n", {{" a ", " b "}, {" 1 ", "2"}}},
      {"byte-order mark kept", "\xEF\xBB\xBF" "a,b\n1,2\n", {{"\xEF\xBB\xBF" "a", "b"}, {"1", "2"}}},
      {"lone CR is data", "a\nx\ry\n", {{"a"}, {"x\ry"}}},
      {"UTF-8 text", "name\nZoë Ørsted\n", {{"name"}, {"Zoë Ørsted"}}},
      {"header only", "a,b\n", {{"a", "b"}}},
      {"empty", "", {}},
      {"blank line only", "\r\n", {}},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.data);
    // The streamed message is only built when the assertion fails, so got.error() is read only
    // when got holds an error. ASSERT stops the test at the first failing case.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CsvReader, GivesTheLineEachRecordStartsOn) {
  std::vector<int> lines = {99};
  auto got = ReadAll("a,b\n\n1,\"two\nlines\"\r\n2,x\n\n\n3,y", &lines);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 4u);
  EXPECT_EQ(lines, (std::vector<int>{1, 3, 5, 8}));
}

struct Bad {
  std::string name;
  std::string data;
  std::string error;
};

TEST(CsvReader, RefusesMalformedText) {
  const Bad cases[] = {
      {"too many fields", "a,b\n1,2\n1,2,3\n", "line 3: wrong number of fields"},
      {"too few fields", "a,b\n1\n", "line 2: wrong number of fields"},
      {"line counts quoted newlines", "a,b\n\"x\ny\",2\n3\n", "line 4: wrong number of fields"},
      {"line counts skipped empty lines", "a,b\n\n\n1\n", "line 4: wrong number of fields"},
      {"bare quote", "a,b\n1,x\"y\n", "line 2, column 4: bare \" in non-quoted field"},
      {"quote after a blank", "a,b\n1, \"y\"\n", "line 2, column 4: bare \" in non-quoted field"},
      {"text after closing quote", "a,b\n\"x\"y,2\n", "line 2, column 4: extraneous or missing \" in quoted field"},
      {"unterminated quote", "a,b\n1,\"open\n2,3\n", "line 2, column 3: extraneous or missing \" in quoted field"},
      {"NUL byte", std::string("a,b\n1,2\n\x01\x02\x00\x03,4\n", 16), "line 3: binary data (NUL byte)"},
      {"not UTF-8 (Latin-1)", "a\nZo\xEB\n", "line 2: text is not valid UTF-8"},
      {"overlong UTF-8", "a\n\xC0\xAF\n", "line 2: text is not valid UTF-8"},
      {"UTF-16 surrogate", "a\n\xED\xA0\x80\n", "line 2: text is not valid UTF-8"},
      {"truncated UTF-8 at the end", "a\n\xE2\x82", "line 2: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(std::string_view(c.data.data(), c.data.size()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    // Every malformed-input fault is reported as the plain error kind.
    EXPECT_EQ(got.error().kind(), ErrorKind::kPlain) << c.name;
  }
}

}  // namespace
}  // namespace kestrelon::csv
