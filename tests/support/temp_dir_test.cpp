/*
 * Checks that two TempDirs with one prefix get distinct empty directories, that writes keep bytes
 * such as CRLF, create missing parents and truncate, and that leaving scope deletes everything.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrelon::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  std::string kept;
  {
    TempDir a("ks-support"), b("ks-support");
    ASSERT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    const std::string file = a.Write("note.txt", "one\r\ntwo");
    EXPECT_EQ(file, a / "note.txt");
    EXPECT_EQ(Slurp(file), "one\r\ntwo");
    WriteFile(a / "deep/er/x", "x");  // makes the directories on the way
    EXPECT_EQ(Slurp(a / "deep/er/x"), "x");
    WriteFile(file, "short");
    EXPECT_EQ(Slurp(file), "short");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(Slurp(kept + "/note.txt"), "");
}

}  // namespace
}  // namespace kestrelon::testing
