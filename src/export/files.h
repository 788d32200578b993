// The export directory on disk: created with mode 0750, refused for writing
// when it is a symbolic link, writable by others or another user's; files
// written whole into a fresh temporary file that is synced and renamed into
// place; and the path checks of a download.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrelon::exports {

// The export directory when EXPORT_DIR is empty.
inline constexpr std::string_view kDefaultExportDir = "/tmp/kestrelon_exports";

// Creates dir and its missing parents with mode 0750; existing directories
// are left as they are.
[[nodiscard]] Status createExportDir(const std::string& dir);

// Whether files may be written in dir: it must be a directory itself (not a
// symbolic link to one), not writable by others, and owned by the user this
// process runs as (or by root).
[[nodiscard]] Status checkExportDir(const std::string& dir);

// A file this run wrote. Unless Keep is called, it is removed when the object
// goes, and only while the name still holds that very file, so a failed run
// never removes a file that someone else put there since.
class SavedFile {
 public:
  SavedFile(std::string path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  SavedFile(SavedFile&& o) noexcept;
  SavedFile& operator=(SavedFile&&) = delete;
  ~SavedFile();

  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  bool keep_ = false;
};

// Writes bytes as dir/name (path joined and cleaned): creates the directory
// when it is missing, checks it (checkExportDir), writes a new temporary file
// in it (created exclusively, never through a link, mode 0640), syncs it,
// renames it over name and syncs the directory. Nothing is left behind on
// failure.
[[nodiscard]] Result<SavedFile> saveExportFile(const std::string& dir, std::string_view name,
                                               std::string_view bytes);

// The file a download may send for a batch's stored path: both paths made
// absolute, the stored one lexically inside the directory, then both resolved
// through symbolic links and the resolved file again inside the resolved
// directory. ErrFileMissing when the file does not exist (or cannot be
// examined), ErrNotFound for a path outside the directory, a resolution that
// fails otherwise, or something that is not a regular file.
[[nodiscard]] Result<std::string> resolveExportFile(const std::string& dir, const std::string& storedPath);

// The bytes of a resolved export file, opened without following a link;
// ErrFileMissing when it is gone, ErrNotFound when it is not a regular file.
[[nodiscard]] Result<std::string> readExportFile(const std::string& path);

}  // namespace kestrelon::exports
