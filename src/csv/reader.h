// A strict reader of comma-separated files: fields separated by commas,
// records by LF or CRLF, fields optionally enclosed in double quotes (a quote
// inside a quoted field doubled). Every record must have as many fields as
// the first one. Text is taken as it is: a byte-order mark is not removed and
// cells are not trimmed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrelon::csv {

using Record = std::vector<std::string>;

// Every record of data. Empty lines (outside quotes) are skipped; CRLF inside
// a quoted field reads as LF. A plain error names the line (and column, in
// bytes, from 1) of the first fault:
//   "line 3: wrong number of fields"
//   "line 2, column 7: bare \" in non-quoted field"
//   "line 4, column 9: extraneous or missing \" in quoted field"
//   "line 5: binary data (NUL byte)", "line 1: text is not valid UTF-8"
// When lines is given, it receives the line each record starts on.
[[nodiscard]] Result<std::vector<Record>> ReadAll(std::string_view data, std::vector<int>* lines = nullptr);

}  // namespace kestrelon::csv
