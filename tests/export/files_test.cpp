// The export directory on a real file system: what is refused, how a file
// is written into place, what a failed run may remove, and which stored
// paths a download may send.
#include "export/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "export/errors.h"
#include "support/temp_dir.h"

namespace kestrelon::exports {
namespace {

namespace fs = std::filesystem;
using kestrelon::testing::Slurp;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteFile;

// Directory entries are sorted so the comparisons do not depend on the order the file system lists
// them in.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reports a link itself rather than its target. The mask keeps the permission, set-id and
// sticky bits.
unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// This gives an empty string on success, otherwise the error text, so the expected result can be
// written as one string.
std::string Message(const Status& s) { return s ? "" : s.error().text(); }

TEST(ExportDir, CreatedWithParentsAtMode0750) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/exports";
  // With the umask cleared, the 0750 seen below comes from the code alone. The old mask is
  // restored right after the call.
  const mode_t old = ::umask(0);
  const auto ok = createExportDir(dir);
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(Mode(dir), 0750u);
  EXPECT_EQ(Mode(tmp / "a"), 0750u);
  EXPECT_EQ(Message(checkExportDir(dir)), "");
  // An existing directory is left as it is.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_TRUE(createExportDir(dir));
  EXPECT_EQ(Mode(dir), 0700u);
}

TEST(ExportDir, UnsafeDirectoriesAreRefusedAndNothingIsWritten) {
  TempDir tmp;
  const std::string real = tmp / "real";
  ASSERT_TRUE(createExportDir(real));
  const std::string link = tmp / "link";
  // The link points at a directory that passes every check, so only its being a link can cause the
  // refusal.
  fs::create_directory_symlink(real, link);
  const std::string open = tmp / "open";
  ASSERT_TRUE(createExportDir(open));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string sticky = tmp / "sticky";
  ASSERT_TRUE(createExportDir(sticky));
  // The sticky bit does not make an other-writable directory acceptable.
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string file = tmp / "file";
  WriteFile(file, "x");

  struct Case {
    std::string dir, want;
  };
  std::vector<Case> cases = {
      {link, "export directory " + link + " is a symbolic link"},
      {open, "export directory " + open + " is writable by others"},
      {sticky, "export directory " + sticky + " is writable by others"},
      {file, "export directory " + file + " is not a directory"},
  };
  // Another user's directory (needs the right to give it away).
  const std::string foreign = tmp / "foreign";
  ASSERT_TRUE(createExportDir(foreign));
  // chown succeeds only with enough privilege. Without it, this case is left out rather than
  // failed.
  if (::chown(foreign.c_str(), 65534, 65534) == 0) {
    cases.push_back({foreign, "export directory " + foreign + " belongs to another user"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(Message(checkExportDir(c.dir)), c.want);
    // Saving into each refused directory must fail with the same text checkExportDir gives.
    auto saved = saveExportFile(c.dir, "x.csv", "a,b\r\n");
    ASSERT_FALSE(saved) << c.dir;
    EXPECT_EQ(saved.error().text(), c.want);
  }
  EXPECT_TRUE(Names(real).empty());
  EXPECT_TRUE(Names(open).empty());
  EXPECT_TRUE(Names(sticky).empty());
}

TEST(ExportDir, SavedFileIsWholeAt0640WithNothingElseLeft) {
  TempDir tmp;
  const std::string dir = tmp / "exports";  // created on first save
  // Under umask 077, a file created with the default mode would get 0600. The 0640 checked below
  // shows the code sets the mode whatever the umask.
  const mode_t old = ::umask(077);
  auto saved = saveExportFile(dir, "export_a_v1.csv", "a,b\r\n1,2\r\n");
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().text();
  // Keep() marks the file to stay. Without it the file is removed when saved goes out of scope, as
  // the test of unkept files shows.
  saved->Keep();
  EXPECT_EQ(saved->path(), dir + "/export_a_v1.csv");
  EXPECT_EQ(Slurp(saved->path()), "a,b\r\n1,2\r\n");
  EXPECT_EQ(Mode(saved->path()), 0640u);
  // Only the final name is in the directory, so no work file is left beside it.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"export_a_v1.csv"});

  // A file of the same name is replaced.
  auto again = saveExportFile(dir, "export_a_v1.csv", "new\r\n");
  ASSERT_TRUE(again);
  again->Keep();
  EXPECT_EQ(Slurp(dir + "/export_a_v1.csv"), "new\r\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"export_a_v1.csv"});
}

TEST(ExportDir, ALinkInThePlaceOfTheFileIsReplacedNotFollowed) {
  TempDir tmp;
  const std::string dir = tmp / "exports";
  ASSERT_TRUE(createExportDir(dir));
  const std::string victim = tmp / "victim";
  WriteFile(victim, "precious");
  // A link under the target name points outside the directory. Saving must replace the link, not
  // write through it.
  fs::create_symlink(victim, dir + "/export_a_v1.csv");
  auto saved = saveExportFile(dir, "export_a_v1.csv", "data\r\n");
  ASSERT_TRUE(saved) << saved.error().text();
  saved->Keep();
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir + "/export_a_v1.csv"));
  EXPECT_EQ(Slurp(dir + "/export_a_v1.csv"), "data\r\n");
}

TEST(ExportDir, AnUnkeptFileIsRemovedOnlyWhileItIsStillThisRunsFile) {
  TempDir tmp;
  const std::string dir = tmp / "exports";
  {
    // This file is never kept, so leaving the block removes it.
    auto saved = saveExportFile(dir, "a.csv", "mine");
    ASSERT_TRUE(saved);
  }
  EXPECT_TRUE(Names(dir).empty());
  {
    auto saved = saveExportFile(dir, "a.csv", "mine");
    ASSERT_TRUE(saved);
    // Someone else's file takes the name before this run gives up.
    auto other = saveExportFile(dir, "a.csv", "theirs");
    ASSERT_TRUE(other);
    other->Keep();
  }
  EXPECT_EQ(Slurp(dir + "/a.csv"), "theirs");
}

TEST(ExportDir, NamesThatAreNotPlainFileNamesAreRefused) {
  TempDir tmp;
  for (const char* name : {"", ".", "..", "../x.csv", "a/b.csv"}) {
    // Each name is refused before anything is written into the directory.
    EXPECT_FALSE(saveExportFile(tmp.path(), name, "x")) << name;
  }
  EXPECT_TRUE(Names(tmp.path()).empty());
}

TEST(ExportDownload, OnlyRegularFilesInsideTheDirectory) {
  TempDir tmp;
  const std::string dir = tmp / "exports";
  ASSERT_TRUE(createExportDir(dir));
  WriteFile(dir + "/good.csv", "ok\r\n");
  WriteFile(tmp / "outside.csv", "secret");
  fs::create_symlink(tmp / "outside.csv", dir + "/escape.csv");
  fs::create_symlink(dir + "/good.csv", dir + "/alias.csv");
  fs::create_directory(dir + "/sub");
  const std::string dirLink = tmp / "exports-link";
  fs::create_directory_symlink(dir, dirLink);

  struct Case {
    std::string dir, stored;
    // One expected string serves for both outcomes: a success prints the path, a failure prints
    // the error text.
    std::string want;  // the resolved path, or the error's text
  };
  const std::vector<Case> cases = {
      {dir, dir + "/good.csv", dir + "/good.csv"},
      {dir, dir + "/./sub/../good.csv", dir + "/good.csv"},
      {dir, dir + "/alias.csv", dir + "/good.csv"},
      {dirLink, dirLink + "/good.csv", dir + "/good.csv"},
      {dirLink, dir + "/good.csv", "not found"},  // not inside the configured path as written
      {dir, dir + "/gone.csv", "export file is no longer on the server"},
      {dir, dir + "/nodir/gone.csv", "export file is no longer on the server"},
      {dir, tmp / "outside.csv", "not found"},
      {dir, dir + "/../outside.csv", "not found"},
      {dir, "/etc/passwd", "not found"},
      {dir, dir + "/escape.csv", "not found"},
      {dir, dir + "/sub", "not found"},
      {dir, dir, "not found"},
      {dir, "", "not found"},
  };
  for (const auto& c : cases) {
    auto r = resolveExportFile(c.dir, c.stored);
    // A resolved path is compared as is; a failure is compared through its error text.
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.dir << " " << c.stored;
  }
  // The two refusals also differ in kind. A file that is gone yields ErrFileMissing, while
  // anything outside or not a regular file yields ErrNotFound.
  auto missing = resolveExportFile(dir, dir + "/gone.csv");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrFileMissing()));
  auto outside = resolveExportFile(dir, "/etc/passwd");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), ErrNotFound()));
}

TEST(ExportDownload, ReadingNeverFollowsALink) {
  TempDir tmp;
  WriteFile(tmp / "a.csv", "bytes");
  fs::create_symlink(tmp / "a.csv", tmp / "link.csv");
  auto ok = readExportFile(tmp / "a.csv");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "bytes");
  // A link is refused with ErrNotFound even though its target is a readable file. A missing file
  // yields ErrFileMissing instead.
  auto link = readExportFile(tmp / "link.csv");
  ASSERT_FALSE(link);
  EXPECT_TRUE(Is(link.error(), ErrNotFound()));
  auto gone = readExportFile(tmp / "gone.csv");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrFileMissing()));
}

}  // namespace
}  // namespace kestrelon::exports
