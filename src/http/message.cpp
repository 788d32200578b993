/*
 * Stores header fields, formats Set-Cookie values, splits a request target into path and query,
 * reads Cookie fields, percent-decodes, names status codes, writes HTTP dates and decodes
 * multipart/form-data bodies. Headers keeps fields in a vector of pairs and scans it linearly with
 * ASCII case folding, so each lookup costs one pass. ParseTarget and ParseMultipart lean on the
 * same helpers: Unescape for percent escapes, SafeText for the NUL and UTF-8 check, and
 * FieldParams for "value; key=value" fields such as Content-Type and Content-Disposition.
 */
#include "http/message.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace kestrelon::http {

namespace {

// Only A-Z are folded (by adding 32), and bytes of 0x80 and above must match exactly, so
// "Content-Type" equals "content-type" while non-ASCII letters in different case do not.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' must be followed by two hex digits that form one byte, so "%41" gives 4*16+1 = 65. The
// byte may be zero ("%00"), which is why callers run SafeText on the result.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more bytes are needed after the '%': in "a%4" (size 3, '%' at 1) the check 1+2 >= 3
      // fails the whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Only spaces and tabs are trimmed; CR, LF and other blanks stay.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cookie values may not hold controls, blanks, '"', ',', ';' or '\\'; such
// bytes are dropped, as the common HTTP libraries do.
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Every byte of 0x7f and above is dropped too, so non-ASCII UTF-8 text vanishes entirely
    // rather than being escaped.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') continue;
    out.push_back(ch);
  }
  return out;
}

// Parameters of a field value such as `form-data; name="a"; filename="b"`.
std::vector<std::pair<std::string, std::string>> FieldParams(std::string_view v, std::string* first) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  // The text before the first ';' is trimmed and lower-cased into *first (the media type or the
  // disposition kind); with no ';' there are no parameters.
  size_t semi = v.find(';');
  if (first) *first = AsciiLower(TrimAscii(v.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < v.size()) {
    skipBlanks();
    size_t eq = v.find_first_of("=;", i);
    // A piece without '=' (such as "; flag;") is skipped whole.
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq == std::string_view::npos ? v.size() : eq + 1;
      continue;
    }
    // Keys are lower-cased and so match "name" or "boundary" in any case; values keep their case.
    // Repeated keys are all kept, in order.
    std::string key = AsciiLower(TrimAscii(v.substr(i, eq - i)));
    i = eq + 1;
    skipBlanks();
    std::string value;
    // Quoted value: a backslash takes the next byte literally, so "a\"b" gives a"b; with no
    // closing quote the value runs to the end of the field.
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
        ++i;
      }
      ++i;  // closing quote
      size_t next = v.find(';', i);
      i = next == std::string_view::npos ? v.size() : next + 1;
    } else {
      size_t next = v.find(';', i);
      // An unquoted value runs to the next ';' and is trimmed of blanks.
      value = std::string(TrimAscii(v.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
      i = next == std::string_view::npos ? v.size() : next + 1;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Text that may reach the database as it is: UTF-8 without a NUL.
bool SafeText(std::string_view s) { return s.find('\0') == std::string_view::npos && ValidUTF8(s); }

// Keeps only what follows the last '/' or '\', so "C:\dir\a.txt" and "../a.txt" both give "a.txt";
// ".", ".." and a name ending in a slash give an empty name.
std::string BaseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (AsciiEqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return AsciiEqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (AsciiEqualFold(k, name)) out.push_back(v);
  return out;
}

// Because the old fields are removed and the new one appended, the field moves to the end of the
// order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return AsciiEqualFold(f.first, name); });
}

// Every text attribute goes through SanitizeCookieValue, so a forbidden byte is dropped instead of
// breaking the field; Max-Age is written as given, zero or negative included.
std::string Cookie::Format() const {
  std::string out = SanitizeCookieValue(name) + "=" + SanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + SanitizeCookieValue(path);
  if (!domain.empty()) out += "; Domain=" + SanitizeCookieValue(domain);
  if (expires) out += "; Expires=" + HTTPDate(*expires);
  if (maxAge) out += "; Max-Age=" + std::to_string(*maxAge);
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!sameSite.empty()) out += "; SameSite=" + SanitizeCookieValue(sameSite);
  return out;
}

// Field names are compared exactly, letter case included.
std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return std::nullopt;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files)
    if (f.field == name) return &f;
  return nullptr;
}

// The path is everything before the first '?', so a '#' in a target without '?' stays in the path.
// ok only accumulates failures: parsing goes on after one, and the query is still filled.
bool Request::ParseTarget() {
  std::string_view t = target;
  size_t q = t.find('?');
  path = std::string(t.substr(0, q));
  query.clear();
  // An empty target or one not starting with '/' is refused.
  bool ok = !path.empty() && path.front() == '/';
  for (const auto& segment : Split(path, '/')) {
    auto decoded = PathUnescape(segment);
    // When a segment's escape is malformed, the raw segment is checked instead of a decoded one.
    if (!SafeText(decoded ? *decoded : segment)) ok = false;
  }
  if (q == std::string_view::npos) return ok;
  std::string_view rest = t.substr(q + 1);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  for (const auto& piece : Split(rest, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = QueryUnescape(std::string_view(piece).substr(0, eq));
    // A piece without '=' gets an empty value: "?a&b=1" gives ("a", "") and ("b", "1").
    auto value = eq == std::string::npos ? std::optional<std::string>("")
                                         : QueryUnescape(std::string_view(piece).substr(eq + 1));
    // A malformed escape drops the pair rather than failing the request.
    if (!key || !value) continue;
    // An unsafe pair is still stored; the false result is what refuses the request.
    if (!SafeText(*key) || !SafeText(*value)) ok = false;
    query.emplace_back(std::move(*key), std::move(*value));
  }
  return ok;
}

// Fields are read in arrival order, and map emplace never overwrites, so a name's first occurrence
// across all Cookie fields wins.
void Request::ParseCookies() {
  cookies.clear();
  for (std::string_view field : headers.Values("Cookie")) {
    for (const auto& piece : Split(field, ';')) {
      std::string_view p = TrimAscii(piece);
      size_t eq = p.find('=');
      // Pieces without '=' or with nothing before it ("=x") are skipped.
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = TrimAscii(p.substr(0, eq));
      std::string_view value = TrimAscii(p.substr(eq + 1));
      // One pair of surrounding double quotes is removed: "\"abc\"" gives abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      cookies.emplace(std::string(name), std::string(value));  // first wins
    }
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// The instant is floored to whole seconds and broken down in UTC; day and month names come from
// the fixed tables, not from the locale.
std::string HTTPDate(Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Worked case: with boundary b, the body "--b\r\nContent-Disposition: form-data;
// name=\"a\"\r\n\r\n1\r\n--b--" yields the single value ("a", "1").
Result<MultipartForm> ParseMultipart(std::string_view contentType, std::string_view body) {
  std::string mediaType;
  auto params = FieldParams(contentType, &mediaType);
  if (mediaType != "multipart/form-data") return PlainError("request is not multipart/form-data");
  std::string boundary;
  for (const auto& [k, v] : params)
    if (k == "boundary") boundary = v;
  // Seventy bytes is the multipart limit on boundary length.
  if (boundary.empty() || boundary.size() > 70) return PlainError("multipart boundary is missing or too long");

  const std::string delim = "--" + boundary;
  MultipartForm form;
  // The body opens with the first delimiter (an optional preamble before it).
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return PlainError("multipart body has no parts");
  pos += delim.size();
  for (;;) {
    // Two dashes right after a delimiter close the body; any epilogue after them is ignored.
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Rest of the delimiter line (transport padding allowed), then CRLF.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return PlainError("malformed multipart body");
    pos = eol + 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    size_t bodyStart;
    std::string_view head;
    // A blank line straight after the delimiter line means the part has no headers and its content
    // starts at once.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      head = {};
      bodyStart = pos + 2;
    } else {
      if (headEnd == std::string_view::npos) return PlainError("malformed multipart body");
      head = body.substr(pos, headEnd - pos);
      bodyStart = headEnd + 4;
    }
    // A part's content ends at the CRLF before the next delimiter, and that CRLF is not part of
    // the content.
    size_t next = body.find("\r\n" + delim, bodyStart);
    if (next == std::string_view::npos) return PlainError("malformed multipart body");
    std::string_view content = body.substr(bodyStart, next - bodyStart);

    std::string disposition, partType;
    for (const auto& line : Split(head, '\n')) {
      std::string_view l = line;
      // Header lines are split on LF and one trailing CR is removed; a repeated
      // Content-Disposition or Content-Type keeps the last.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = TrimAscii(l.substr(0, colon));
      std::string_view value = TrimAscii(l.substr(colon + 1));
      if (AsciiEqualFold(name, "Content-Disposition")) disposition = value;
      if (AsciiEqualFold(name, "Content-Type")) partType = value;
    }
    std::string kind;
    auto dparams = FieldParams(disposition, &kind);
    std::optional<std::string> field, filename;
    for (const auto& [k, v] : dparams) {
      if (k == "name" && !field) field = v;
      if (k == "filename" && !filename) filename = v;
    }
    // Parts of another kind or without a name are skipped; a filename parameter, even an empty
    // one, makes the part a file.
    if (kind == "form-data" && field) {
      if (filename) {
        form.files.push_back(FormFile{*field, BaseName(*filename), partType, std::string(content)});
      } else {
        form.values.emplace_back(*field, std::string(content));
      }
    }
    // Steps over the CRLF and the delimiter, leaving pos on the "--" of the closing delimiter or
    // on the rest of the delimiter line.
    pos = next + 2 + delim.size();
  }
}

}  // namespace kestrelon::http
