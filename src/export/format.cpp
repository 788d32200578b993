/*
 * Implements the export text rules with integer arithmetic and plain string work only, without
 * locale or floating point. duration and formatDate choose a form by comparing the profile's
 * string with the format constants, falling back to decimal hours and ISO dates for any other
 * value. The path functions work purely on text and never touch the file system: pathWithin builds
 * on relativePath, which builds on cleanPath, which splits the path with Elements.
 */
#include "export/format.h"

#include <cstdio>
#include <vector>

namespace kestrelon::exports {

namespace {

// Pads to at least two digits and never truncates: 5 gives "05" and 100 gives "100". 24 bytes hold
// any int64.
std::string TwoDigits(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

bool SafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Splits on '/' and drops empty elements, so "/a//b/" gives {"a", "b"}. The i <= size bound also
// takes the element after the last slash. The views point into path, which must outlive them.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string duration(int64_t minutes, std::string_view format) {
  // The magnitude as unsigned so that the smallest int64 has one too.
  const bool negative = minutes < 0;
  // For the smallest int64, negating in signed arithmetic would overflow; 0 minus the unsigned
  // value gives 2^63.
  const uint64_t m = negative ? 0 - static_cast<uint64_t>(minutes) : static_cast<uint64_t>(minutes);
  const std::string sign = negative ? "-" : "";
  // -90 gives "-01:30".
  if (format == kHoursMinutes) return sign + TwoDigits(static_cast<int64_t>(m / 60)) + ":" + TwoDigits(m % 60);
  if (format == kWholeMinutes) return sign + std::to_string(m);
  // Hundredths of an hour are m * 100 / 60 = m * 5 / 3. Its fraction is 0,
  // 1/3 or 2/3, never a half, so rounding to the nearest is (5m + 1) / 3.
  const unsigned __int128 hundredths = (static_cast<unsigned __int128>(m) * 5 + 1) / 3;
  const auto whole = static_cast<uint64_t>(hundredths / 100);
  const auto cents = static_cast<int64_t>(hundredths % 100);
  return sign + std::to_string(whole) + "." + TwoDigits(cents);
}

std::string formatDate(Date d, std::string_view pattern) {
  const std::chrono::year_month_day ymd{d};
  char year[16];
  // The year is zero-padded to four digits, so year 987 is written "0987".
  std::snprintf(year, sizeof year, "%04d", static_cast<int>(ymd.year()));
  const std::string month = TwoDigits(static_cast<unsigned>(ymd.month()));
  const std::string day = TwoDigits(static_cast<unsigned>(ymd.day()));
  if (pattern == kDateMDY) return month + "/" + day + "/" + year;
  if (pattern == kDateDMY) return day + "/" + month + "/" + year;
  return std::string(year) + "-" + month + "-" + day;
}

// "Jan 2026 / A" becomes "Jan_2026_A": each space, and the run " / ", collapses to a single '_'.
std::string safeName(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char c : text) {
    if (SafeChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      // A multi-byte character is a run of unsafe bytes: one '_' for all.
      out.push_back('_');
      inRun = true;
    }
  }
  const size_t first = out.find_first_not_of("._");
  // A text made only of unsafe bytes, dots and underscores, such as "..." or "", leaves nothing
  // and becomes "period".
  if (first == std::string::npos) return "period";
  const size_t last = out.find_last_not_of("._");
  return out.substr(first, last - first + 1);
}

std::string batchFileName(std::string_view periodName, std::string_view periodID, int batchVersion) {
  // substr takes at most 8 characters, so a shorter id is used whole. For example, "March",
  // "1a2b3c4d-…" and version 3 give "export_March_1a2b3c4d_v3.csv".
  return "export_" + safeName(periodName) + "_" + std::string(periodID.substr(0, 8)) + "_v" +
         std::to_string(batchVersion) + ".csv";
}

// A ".." removes the element before it. At the root of an absolute path it is dropped ("/.." gives
// "/"). A leading ".." of a relative path is kept: "../a/../.." gives "../..".
std::string cleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// For example, base "/srv/exp" and target "/srv/exp/a/b.csv" give "a/b.csv", while target
// "/srv/other" gives "../other".
std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  const std::string b = cleanPath(base), t = cleanPath(target);
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  if (b == t) return ".";
  // A path of "." has no elements; without this special case Elements would return {"."}.
  std::vector<std::string_view> be = b == "." ? std::vector<std::string_view>{} : Elements(b);
  std::vector<std::string_view> te = t == "." ? std::vector<std::string_view>{} : Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    // The way back up from base cannot pass through a "..", whose target is
    // not known from the text alone.
    if (be[i] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(te[i]);
  }
  return out;
}

bool pathWithin(std::string_view dir, std::string_view candidate) {
  auto rel = relativePath(dir, candidate);
  if (!rel) return false;
  // "." means the directory itself, and "..", or a leading "../", means a path outside it; none of
  // these counts as inside.
  if (*rel == "." || *rel == ".." || rel->front() == '/' || rel->starts_with("../")) return false;
  return true;
}

}  // namespace kestrelon::exports
