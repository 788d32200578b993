/*
 * Manages the export directory and its files with POSIX calls. A write goes through
 * saveExportFile, which creates the directory, opens it without following a link and checks its
 * type, owner and mode. It then writes into a randomly named temporary file made through that
 * descriptor, syncs and renames it, and finally syncs the directory. The SavedFile it returns
 * removes the file again unless Keep is called. Downloads call resolveExportFile, which confines a
 * stored path to the directory both as text and after links are resolved, and then readExportFile,
 * which reads it without following a final link.
 */
#include "export/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/crypto.h"
#include "common/text.h"
#include "export/errors.h"
#include "export/format.h"

namespace kestrelon::exports {

namespace {

// Builds "what path: reason"; for example, ("mkdir", "/x", EACCES) gives "mkdir /x: Permission
// denied".
Error SysError(std::string_view what, const std::string& path, int err) {
  return Error::Plain(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Closes a descriptor on every path.
struct Fd {
  // -1 means there is nothing to close. A caller that closes the descriptor itself sets fd to -1
  // first, as saveExportFile does, so the destructor does not close it a second time.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The checks run on the open descriptor, so they judge the directory that was actually opened. The
// owner may be the effective user or root.
Status CheckOpenDir(int fd, const std::string& dir) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SysError("examine export directory", dir, errno));
  if (!S_ISDIR(st.st_mode)) return PlainError("export directory " + dir + " is not a directory");
  if (st.st_mode & S_IWOTH) return PlainError("export directory " + dir + " is writable by others");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return PlainError("export directory " + dir + " belongs to another user");
  }
  return {};
}

// Opens dir itself (never a link in its place) and checks it.
Result<int> OpenCheckedDir(const std::string& dir) {
  // lstat gives a clear message for a link. O_NOFOLLOW also catches a link put in place between
  // the lstat and the open; that open fails with ELOOP and gets the same message.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("examine export directory", dir, errno));
  if (S_ISLNK(st.st_mode)) return PlainError("export directory " + dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return PlainError("export directory " + dir + " is not a directory");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return PlainError("export directory " + dir + " is a symbolic link");
    return Fail(SysError("open export directory", dir, errno));
  }
  // The descriptor is closed here when the checks fail, because the caller receives only the
  // error. On success the caller owns fd and must close it.
  if (auto ok = CheckOpenDir(fd, dir); !ok) {
    ::close(fd);
    return Fail(ok.error());
  }
  return fd;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped and retries on
// EINTR. Empty bytes write nothing and succeed.
Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A relative path is joined to the working directory. When that cannot be read, "/" is used, so
// "exports" becomes "/exports".
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return joinPath(ec ? std::string("/") : cwd.string(), path);
}

// The path with every symbolic link resolved; the errno of a failure.
Result<std::string> Resolve(const std::string& path, int* err) {
  // realpath with a null buffer allocates the result, which is copied and freed. err lets the
  // caller tell a missing file apart from other failures.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    *err = errno;
    return PlainError("resolve " + path + ": " + std::strerror(errno));
  }
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

// Walks the cleaned path one element at a time: "a/b" tries "./a", then "./a/b", and "/var/x"
// tries "/var", then "/var/x". EEXIST is accepted at each step, and the final stat rejects a name
// that exists but is not a directory.
Status createExportDir(const std::string& dir) {
  const std::string clean = cleanPath(dir);
  // cleanPath never returns an empty string, so front() is always valid. The "./." case arises
  // only when the whole path cleans to ".".
  std::string at = clean.front() == '/' ? "" : ".";
  for (const std::string& part : Split(clean, '/')) {
    if (part.empty()) continue;
    at += "/" + part;
    if (at == "./.") continue;
    if (::mkdir(at.c_str(), 0750) != 0 && errno != EEXIST) return Fail(SysError("mkdir", at, errno));
  }
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0) return Fail(SysError("examine export directory", clean, errno));
  if (!S_ISDIR(st.st_mode)) return PlainError("export directory " + clean + " is not a directory");
  return {};
}

Status checkExportDir(const std::string& dir) {
  auto fd = OpenCheckedDir(dir);
  if (!fd) return Fail(fd.error());
  ::close(*fd);
  return {};
}

// The moved-from object is marked kept, so only the new owner can remove the file.
SavedFile::SavedFile(SavedFile&& o) noexcept : path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), keep_(o.keep_) {
  o.keep_ = true;
}

// lstat examines the name itself rather than a link's target. The file is unlinked only when its
// device and inode still match the ones recorded when it was written.
SavedFile::~SavedFile() {
  if (keep_ || path_.empty()) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

// A name without '/' that is not "." or ".." can only name an entry directly inside dir.
Result<SavedFile> saveExportFile(const std::string& dir, std::string_view name, std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return PlainError("invalid export file name " + Quote(name));
  }
  if (auto ok = createExportDir(dir); !ok) return Fail(ok.error());
  auto opened = OpenCheckedDir(dir);
  if (!opened) return Fail(opened.error());
  Fd d{*opened};

  // The temporary name hides the file with a leading "." and adds 16 hex characters from 8 random
  // bytes; "a.csv" becomes ".a.csv.<hex>.tmp".
  const std::string tmp = "." + std::string(name) + "." + HexEncode(RandomBytes(8)) + ".tmp";
  const std::string tmpPath = joinPath(dir, tmp);
  // openat works relative to the checked descriptor, so the file goes into that directory even if
  // dir's path changes afterwards. O_EXCL refuses to reuse an existing entry.
  Fd f{::openat(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640)};
  if (f.fd < 0) return Fail(SysError("create", tmpPath, errno));
  // Removes the temporary file before failing; it is used only before the rename, while the
  // temporary name still exists.
  auto fail = [&](Error e) {
    ::unlinkat(d.fd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // Exactly 0640, whatever the process's umask.
  if (::fchmod(f.fd, 0640) != 0) return fail(SysError("chmod", tmpPath, errno));
  if (auto ok = WriteAll(f.fd, bytes, tmpPath); !ok) return fail(ok.error());
  if (::fsync(f.fd) != 0) return fail(SysError("sync", tmpPath, errno));
  struct stat st{};
  // The device and inode recorded here are what SavedFile later compares before it unlinks.
  if (::fstat(f.fd, &st) != 0) return fail(SysError("examine", tmpPath, errno));
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(SysError("close", tmpPath, errno));

  const std::string path = joinPath(dir, name);
  // renameat works relative to the same descriptor and replaces any existing file of that name in
  // one step.
  if (::renameat(d.fd, tmp.c_str(), d.fd, std::string(name).c_str()) != 0) {
    return fail(SysError("rename into", path, errno));
  }
  // Built before the directory sync so that, if the sync fails, destroying saved on the failure
  // return removes the renamed file.
  SavedFile saved(path, st.st_dev, st.st_ino);
  // The new name lasts only once the directory is synced.
  if (::fsync(d.fd) != 0) return Fail(SysError("sync export directory", dir, errno));
  return saved;
}

// Runs a lexical check first, then a check after links are resolved. With dir "/srv/exp", the
// stored path "/srv/exp/../etc/x" cleans to "/srv/etc/x" and is refused at once. A link inside dir
// that points elsewhere passes the first check but fails the second.
Result<std::string> resolveExportFile(const std::string& dir, const std::string& storedPath) {
  const std::string absDir = Absolute(dir), absFile = Absolute(storedPath);
  if (!pathWithin(absDir, absFile)) return Fail(ErrNotFound());
  int err = 0;
  auto realFile = Resolve(absFile, &err);
  // Only ENOENT and ENOTDIR count as a missing file; any other resolution failure answers not
  // found.
  if (!realFile) return Fail(err == ENOENT || err == ENOTDIR ? ErrFileMissing() : ErrNotFound());
  auto realDir = Resolve(absDir, &err);
  if (!realDir) return Fail(ErrNotFound());
  if (!pathWithin(*realDir, *realFile)) return Fail(ErrNotFound());
  struct stat st{};
  // A file that disappears after it was resolved is reported as missing.
  if (::stat(realFile->c_str(), &st) != 0) return Fail(ErrFileMissing());
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotFound());
  return realFile;
}

Result<std::string> readExportFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return Fail(errno == ELOOP ? ErrNotFound() : ErrFileMissing());
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return Fail(ErrFileMissing());
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotFound());
  std::string out;
  // The size only reserves memory. Reading goes on until end of file, so a file that changed size
  // is still read whole, through a 64 KiB stack buffer.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrFileMissing());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kestrelon::exports
