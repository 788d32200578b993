/*
 * Reads env files into a sorted map and provides the file helpers the appliance code shares:
 * existence checks, whole-file reads that mark a missing file with ErrNotExist, recursive
 * directory creation, and atomic replacement through a synced temporary file.
 */
#include "appliance/datadir/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::appliance {

namespace {

// Accepts ^[A-Z][A-Z0-9_]*$: "PORT_2" passes; "2PORT", "port" and "" fail.
bool ValidKey(std::string_view k) {
  if (k.empty() || k[0] < 'A' || k[0] > 'Z') return false;
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string SysError(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

EnvMap ParseEnv(std::string_view text) {
  EnvMap out;
  for (std::string line : Split(text, '\n')) {
    // A trailing carriage return is dropped so files with CRLF endings parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    // "." in the pattern does not match a line break; a line holds none.
    size_t eq = line.find('=');
    // Key and value come from the untrimmed line, so " KEY=v" is ignored (the space fails
    // ValidKey) and spaces after "=" stay in the value.
    if (eq == std::string::npos || !ValidKey(std::string_view(line).substr(0, eq))) continue;
    std::string value = line.substr(eq + 1);
    // "'a b'" becomes "a b", while a lone "'" is kept; a later line with the same key overwrites
    // an earlier one.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

EnvMap ReadEnvFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return {};
  return ParseEnv(*text);
}

std::string EnvValue(const EnvMap& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

const Error& ErrNotExist() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Errors other than a missing entry, such as denied access, count as existing.
  return errno != ENOENT && errno != ENOTDIR;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Wrapping ErrNotExist lets callers test for a missing file with Is, as Verifier::Verify does,
    // while the text still names the path.
    if (err == ENOENT) return Fail(Error::WrapText("open " + path + ": no such file or directory", ErrNotExist()));
    return PlainError("open " + path + ": " + SysError(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return PlainError("read " + path + ": " + SysError(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Parents are created first by recursing on the part before the last slash. An existing directory
// counts as success and an existing non-directory as an error. EEXIST from mkdir is accepted for a
// directory that appeared after the stat.
Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PlainError("mkdir " + path + ": not a directory");
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MakeDirs(path.substr(0, slash), mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return PlainError("mkdir " + path + ": " + SysError(errno));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  size_t slash = path.find_last_of('/');
  // The directory to sync: "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string tmp = path + ".tmp-" + HexEncode(RandomBytes(6));
  // O_EXCL with six random bytes in the name keeps two writers from sharing one temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return PlainError("open " + tmp + ": " + SysError(errno));
  auto fail = [&](const std::string& step) {
    // errno is saved first because close and unlink can change it.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return PlainError(step + " " + path + ": " + SysError(err));
  };
  // The umask may have taken bits away; the mode is set as asked.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return PlainError("close " + path + ": " + SysError(errno));
  }
  // rename replaces path in one step, so readers see the old or the new content; the directory is
  // then synced so the rename itself reaches the disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PlainError("rename " + path + ": " + SysError(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kestrelon::appliance
