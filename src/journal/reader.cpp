/*
 * Loads the *.jsonl day files back into memory for Read. JournalFiles lists the names in byte
 * order, and Read skips files dated before the UTC date of since. ReadFile decodes each remaining
 * file's lines into the shared entry vector and drops entries received before since. The first
 * listing, open, read or decode failure stops the walk, and Read still sorts and returns what was
 * gathered up to then.
 */
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "journal/journal.h"

namespace kestrelon::journal {

namespace {

// The longest line the reader accepts (line feed excluded) is one byte
// shorter than this.
constexpr size_t kMaxLine = 1 << 20;

// Lowers only the first letter of the strerror text so it reads mid-sentence, e.g. "No such file
// or directory" becomes "no such file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Names ending in ".jsonl", in byte order; a missing directory has none.
Result<std::vector<std::string>> JournalFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory, or a path component that is not a directory, counts as an empty journal
    // rather than an error.
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return Fail(Error::Plain("open " + dir + ": " + ErrnoText(errno)));
  }
  while (const dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (HasSuffix(name, ".jsonl")) names.push_back(std::move(name));
  }
  ::closedir(d);
  // Names of the form "YYYY-MM-DD.jsonl" sort by date in byte order, so files are read oldest
  // first.
  std::sort(names.begin(), names.end());
  return names;
}

// Appends the entries of one file received at or after since.
Status ReadFile(const std::string& path, const std::string& base, Instant since, std::vector<Entry>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Plain("open " + path + ": " + ErrnoText(errno)));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Error::Plain("read " + path + ": " + ErrnoText(errno)));
  const std::string data = buf.str();

  size_t pos = 0;
  int line_no = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    const bool has_newline = end != std::string::npos;
    // A final line without a line feed, such as a torn last write, is still decoded up to the end
    // of the data.
    if (!has_newline) end = data.size();
    ++line_no;
    // With kMaxLine = 1048576, a line of 1048575 bytes passes and one of 1048576 fails. The check
    // runs before trimming, so surrounding spaces count toward the limit.
    if (end - pos >= kMaxLine) {
      return Fail(Error::Plain(base + " line " + std::to_string(line_no) + ": token too long"));
    }
    std::string_view line(data.data() + pos, end - pos);
    // pos moves past the line feed before the blank check, so skipped lines still advance. line_no
    // counts every physical line, blank ones included.
    pos = has_newline ? end + 1 : end;
    line = TrimSpace(line);
    if (line.empty()) continue;
    auto entry = DecodeEntry(line);
    if (!entry) {
      return Fail(
          Error::WrapText(base + " line " + std::to_string(line_no) + ": " + entry.error().text(), entry.error()));
    }
    // Files are chosen by date only, so entries in the since day's file that were received before
    // since are dropped here.
    if (entry->ReceivedAt < since) continue;
    out.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace

ReadResult Read(const std::string& dir, Instant since) {
  ReadResult r;
  auto files = JournalFiles(dir);
  if (!files) {
    r.error = files.error();
    return r;
  }
  // Each name minus its 6-byte ".jsonl" suffix is compared as text with this date, so
  // "2024-05-31.jsonl" is skipped when since falls on 2024-06-01.
  const std::string cutoff = FormatDate(DateOfUTC(since));
  for (const std::string& name : *files) {
    if (name.substr(0, name.size() - 6) < cutoff) continue;
    const std::string path = (dir.ends_with('/') ? dir : dir + "/") + name;
    if (auto st = ReadFile(path, name, since, r.entries); !st) {
      r.error = st.error();
      break;
    }
  }
  // The stable sort keeps file and line order among equal ReceivedAt values, such as a batch
  // stamped with one time by Append. It also runs after an error, so partial results come back
  // ordered.
  std::stable_sort(r.entries.begin(), r.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.ReceivedAt < b.ReceivedAt; });
  return r;
}

}  // namespace kestrelon::journal
