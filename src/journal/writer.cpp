#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/journal.h"

namespace kestrelon::journal {

namespace {

// "open /var/journal/2024-06-01.jsonl: permission denied"
Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error::Plain(std::string(op) + " " + path + ": " + text);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with the given mode; sets created when the leaf was made here.
Status MakeDirs(const std::string& path, mode_t mode, bool& created) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = Parent(path);
  if (parent != path && !IsDir(parent)) {
    bool parent_created = false;
    if (auto st2 = MakeDirs(parent, mode, parent_created); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (IsDir(path)) return {};  // made by someone else meanwhile
    return Fail(SysError("mkdir", path, err));
  }
  created = true;
  return {};
}

Status SyncDir(const Writer::SyncFn& sync, const std::string& dir, std::string_view open_prefix,
               std::string_view sync_prefix) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(open_prefix, SysError("open", dir, errno));
  if (const int err = sync(fd, dir); err != 0) {
    ::close(fd);
    return Fail(sync_prefix, SysError("sync", dir, err));
  }
  if (::close(fd) != 0) return Fail(SysError("close", dir, errno));
  return {};
}

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// True when the file is non-empty and its last byte is not a line feed: a
// torn line left by a crash or a short write.
Result<bool> EndsTorn(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (st.st_size == 0) return false;
  char last = 0;
  const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
  if (n != 1) return Fail(SysError("read", path, n < 0 ? errno : EIO));
  return last != '\n';
}

}  // namespace

int Writer::FsyncFile(int fd, const std::string&) { return ::fsync(fd) == 0 ? 0 : errno; }

Status Writer::Append(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mu_);
  const Instant now = now_();

  std::string batch;
  for (const Entry& e : entries) {
    Entry stamped = e;
    if (IsZero(stamped.ReceivedAt)) stamped.ReceivedAt = now;
    auto line = EncodeEntry(stamped);
    if (!line) return Fail("encode journal entry: ", line.error());
    batch += *line;
    batch += '\n';
  }

  bool dir_created = false;
  if (auto st = MakeDirs(dir_, 0750, dir_created); !st) return Fail("create punch journal dir: ", st.error());
  if (dir_created) {
    // Best effort: make the new directory's own entry durable too.
    (void)SyncDir(sync_, Parent(dir_), "", "");
  }

  const std::string path = (dir_.ends_with('/') ? dir_ : dir_ + "/") + FileNameFor(now);
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;

  // Read-write so the last byte can be checked; every write still appends.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail("open punch journal: ", SysError("open", path, errno));
  // The poller and the API's collect-on-demand append to the same file from
  // separate processes; the lock keeps the torn-line check and the write
  // together.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Fail("open punch journal: ", SysError("lock", path, err));
    }
  }
  auto torn = EndsTorn(fd, path);
  if (!torn) {
    ::close(fd);
    return Fail("write punch journal: ", torn.error());
  }
  // A torn last line keeps a line of its own, so this batch stays readable.
  if (*torn) batch.insert(batch.begin(), '\n');

  if (const int err = WriteAll(fd, batch); err != 0) {
    ::close(fd);
    return Fail("write punch journal: ", SysError("write", path, err));
  }
  if (const int err = sync_(fd, path); err != 0) {
    ::close(fd);
    return Fail("sync punch journal: ", SysError("sync", path, err));
  }
  if (::close(fd) != 0) return Fail(SysError("close", path, errno));

  if (!existed) {
    if (auto s = SyncDir(sync_, dir_, "open journal directory for sync: ", "sync journal directory: "); !s) return s;
  }
  return {};
}

}  // namespace kestrelon::journal
