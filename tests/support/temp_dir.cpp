/*
 * Creates a uniquely named scratch directory with mkdtemp and deletes its whole tree on
 * destruction, alongside helpers that read or replace whole files in binary mode.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrelon::testing {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable buffer, and
  // afterwards it holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, const std::string& content) const {
  // Joins the name with a '/' through operator/, so a name may contain subdirectories, which
  // WriteFile creates.
  std::string p = *this / name;
  WriteFile(p, content);
  return p;
}

std::string Slurp(const std::string& path) {
  // When the file cannot be opened, the copy from rdbuf writes nothing and the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;  // a parent that cannot be made shows as the failed write
  // The error is ignored here, because the ofstream that follows then fails to open and writes
  // nothing.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace kestrelon::testing
