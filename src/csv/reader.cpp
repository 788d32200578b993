#include "csv/reader.h"

namespace kestrelon::csv {

namespace {

Error At(int line, std::string_view what) { return Error::Plain("line " + std::to_string(line) + ": " + std::string(what)); }

Error At(int line, size_t column, std::string_view what) {
  return Error::Plain("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                      std::string(what));
}

// The length of the well-formed UTF-8 sequence at data[i], or 0.
size_t Utf8Length(std::string_view data, size_t i) {
  const auto b = static_cast<unsigned char>(data[i]);
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if ((b & 0xE0) == 0xC0) n = 2, min = 0x80, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, min = 0x800, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, min = 0x10000, cp = b & 0x07;
  else return 0;
  if (i + n > data.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(data[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The whole text must be UTF-8 without NUL bytes: anything else is not a
// spreadsheet's text export, and is refused before any of it is used.
Status CheckText(std::string_view data) {
  int line = 1;
  for (size_t i = 0; i < data.size();) {
    if (data[i] == '\0') return Fail(At(line, "binary data (NUL byte)"));
    if (data[i] == '\n') ++line;
    const size_t n = Utf8Length(data, i);
    if (n == 0) return Fail(At(line, "text is not valid UTF-8"));
    i += n;
  }
  return {};
}

}  // namespace

Result<std::vector<Record>> ReadAll(std::string_view data, std::vector<int>* lines) {
  if (auto ok = CheckText(data); !ok) return Fail(ok.error());

  std::vector<Record> records;
  if (lines != nullptr) lines->clear();
  size_t i = 0;
  int line = 1;
  const size_t n = data.size();
  // The byte offset where the current physical line starts (for columns).
  size_t lineStart = 0;
  auto newline = [&](size_t at) {  // data[at] == '\n'
    ++line;
    lineStart = at + 1;
  };

  while (i < n) {
    // An empty line (LF or CRLF alone) is no record.
    if (data[i] == '\n') {
      newline(i);
      ++i;
      continue;
    }
    if (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') {
      newline(i + 1);
      i += 2;
      continue;
    }

    const int recordLine = line;
    Record record;
    bool recordDone = false;
    while (!recordDone) {
      std::string field;
      if (i < n && data[i] == '"') {
        // A quoted field: up to the closing quote, "" for a quote.
        const int quoteLine = line;
        const size_t quoteColumn = i - lineStart + 1;
        ++i;
        bool closed = false;
        while (i < n) {
          const char ch = data[i];
          if (ch == '"') {
            if (i + 1 < n && data[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (ch == '\r' && i + 1 < n && data[i + 1] == '\n') {
            field += '\n';
            newline(i + 1);
            i += 2;
            continue;
          }
          if (ch == '\n') newline(i);
          field += ch;
          ++i;
        }
        if (!closed) return Fail(At(quoteLine, quoteColumn, "extraneous or missing \" in quoted field"));
        // After the closing quote: a separator, the end of the record or the end.
        if (i < n && data[i] != ',' && data[i] != '\n' && !(data[i] == '\r' && i + 1 < n && data[i + 1] == '\n')) {
          return Fail(At(line, i - lineStart + 1, "extraneous or missing \" in quoted field"));
        }
      } else {
        while (i < n && data[i] != ',' && data[i] != '\n' && !(data[i] == '\r' && i + 1 < n && data[i + 1] == '\n')) {
          if (data[i] == '"') return Fail(At(line, i - lineStart + 1, "bare \" in non-quoted field"));
          field += data[i];
          ++i;
        }
      }
      record.push_back(std::move(field));

      if (i >= n) {
        recordDone = true;
      } else if (data[i] == ',') {
        ++i;  // another field follows (possibly empty, at the end of the line)
      } else {
        // LF or CRLF ends the record.
        if (data[i] == '\r') ++i;
        newline(i);
        ++i;
        recordDone = true;
      }
    }

    if (!records.empty() && record.size() != records.front().size()) {
      return Fail(At(recordLine, "wrong number of fields"));
    }
    records.push_back(std::move(record));
    if (lines != nullptr) lines->push_back(recordLine);
  }
  return records;
}

}  // namespace kestrelon::csv
