// Scratch directories and whole-file reads and writes for tests.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ks-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes name under the directory and answers its path.
  std::string Write(std::string_view name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole file (empty when it cannot be read).
std::string Slurp(const std::string& path);
// Replaces the file's content (binary, no newline translation), making its
// directory first when missing.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace kestrelon::testing
