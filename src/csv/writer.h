// CSV records written into memory with a chosen delimiter and line ending.
// A field is quoted only when it has to be: when it holds the delimiter, a
// double quote, a carriage return or a line feed, when its first character is
// white space, or when it is exactly "\." (the end-of-data marker of some
// loaders). An empty field is never quoted.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrelon::csv {

enum class LineEnding {
  kLF,    // records end with "\n"; line breaks inside fields are kept as they are
  kCRLF,  // records end with "\r\n"; inside a quoted field a line feed becomes
          // "\r\n" and a carriage return is dropped
};

struct Dialect {
  char delimiter = ',';  // one ASCII byte other than '"', '\r' and '\n'
  LineEnding lineEnding = LineEnding::kCRLF;
};

// Whether a field must be written inside double quotes.
bool FieldNeedsQuotes(std::string_view field, char delimiter);

// Appends each record to `out`, fields separated by the delimiter, the record
// ended by the line ending (the last record included). No byte-order mark.
class Writer {
 public:
  Writer(Dialect dialect, std::string& out) : dialect_(dialect), out_(out) {}

  void Write(std::span<const std::string> record);
  void Write(std::span<const std::string_view> record);

 private:
  void Field(std::string_view field);
  void EndRecord();

  Dialect dialect_;
  std::string& out_;
};

}  // namespace kestrelon::csv
