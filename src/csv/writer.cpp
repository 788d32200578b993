/*
 * Serialises records into a caller-owned string. Write joins fields with the dialect's delimiter,
 * Field decides for each field whether it needs quotes, and EndRecord appends the line ending, so
 * each call leaves out ending on a record boundary. An empty record adds only a line ending.
 */
#include "csv/writer.h"

#include "common/text.h"

namespace kestrelon::csv {

bool FieldNeedsQuotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return StartsWithSpace(field);
}

void Writer::Field(std::string_view field) {
  if (!FieldNeedsQuotes(field, dialect_.delimiter)) {
    out_.append(field);
    return;
  }
  // In CRLF mode, line breaks inside a quoted field are normalised: the CR is dropped and each LF
  // becomes CRLF, so a lone LF and a CRLF pair both come out as CRLF.
  const bool crlf = dialect_.lineEnding == LineEnding::kCRLF;
  out_.push_back('"');
  for (char c : field) {
    switch (c) {
      case '"':
        out_.append("\"\"");
        break;
      case '\r':
        if (!crlf) out_.push_back('\r');
        break;
      case '\n':
        out_.append(crlf ? "\r\n" : "\n");
        break;
      default:
        out_.push_back(c);
    }
  }
  out_.push_back('"');
}

void Writer::EndRecord() { out_.append(dialect_.lineEnding == LineEnding::kCRLF ? "\r\n" : "\n"); }

void Writer::Write(std::span<const std::string> record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out_.push_back(dialect_.delimiter);
    Field(record[i]);
  }
  EndRecord();
}

void Writer::Write(std::span<const std::string_view> record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out_.push_back(dialect_.delimiter);
    Field(record[i]);
  }
  EndRecord();
}

}  // namespace kestrelon::csv
