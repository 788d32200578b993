#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "journal/journal.h"
#include "support/temp_dir.h"
#include "support/time.h"

namespace kestrelon::journal {
namespace {

using kestrelon::testing::Slurp;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteFile;

using kestrelon::testing::At;

constexpr char kDevice[] = "0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e";

Entry Punch(uint64_t code, std::string_view wall = "2024-06-01T08:00:00Z") {
  Entry e;
  e.DeviceID = kDevice;
  e.Protocol = kProtocolAnviz;
  e.Anviz = Anviz{code, At(wall), 0, 1};
  return e;
}

// A writer whose clock and syncs the test controls.
struct Fixture {
  TempDir tmp;
  std::string dir = tmp / "journal";
  Instant now = At("2024-06-01T10:00:00Z");
  std::vector<std::string> synced;
  int fail_sync = 0;  // errno returned by every sync when non-zero
  Writer writer{dir, [this] { return now; },
                [this](int fd, const std::string& path) {
                  synced.push_back(path);
                  return fail_sync != 0 ? fail_sync : Writer::FsyncFile(fd, path);
                }};
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Writer, WritesOneLinePerEntryAndStampsTheBatchTime) {
  Fixture f;
  ::umask(022);
  auto keep = Punch(2);
  keep.ReceivedAt = At("2024-05-31T23:00:00Z");
  ASSERT_TRUE(f.writer.Append({Punch(1), keep}));

  const std::string file = f.dir + "/2024-06-01.jsonl";
  EXPECT_EQ(Slurp(file), *EncodeEntry([] {
              auto e = Punch(1);
              e.ReceivedAt = At("2024-06-01T10:00:00Z");
              return e;
            }()) + "\n" + *EncodeEntry(keep) +
                             "\n");
  EXPECT_EQ(Mode(f.dir), 0750u);
  EXPECT_EQ(Mode(file), 0640u);
  // The new directory's entry in its parent is flushed too.
  EXPECT_EQ(f.synced, (std::vector<std::string>{f.tmp.path(), file, f.dir}));

  // Nothing to write: no file is touched.
  f.synced.clear();
  ASSERT_TRUE(f.writer.Append({}));
  EXPECT_TRUE(f.synced.empty());
}

TEST(Writer, SyncsTheDirectoryOnlyForTheFirstBatchOfADay) {
  Fixture f;
  std::filesystem::create_directories(f.dir);
  f.now = At("2024-06-01T23:59:59.9Z");
  ASSERT_TRUE(f.writer.Append({Punch(1)}));
  EXPECT_EQ(f.synced, (std::vector<std::string>{f.dir + "/2024-06-01.jsonl", f.dir}));

  f.synced.clear();
  ASSERT_TRUE(f.writer.Append({Punch(2)}));
  EXPECT_EQ(f.synced, (std::vector<std::string>{f.dir + "/2024-06-01.jsonl"}));

  // A tenth of a second later it is another UTC day and another file.
  f.synced.clear();
  f.now = At("2024-06-02T00:00:00.1Z");
  ASSERT_TRUE(f.writer.Append({Punch(3)}));
  EXPECT_EQ(f.synced, (std::vector<std::string>{f.dir + "/2024-06-02.jsonl", f.dir}));

  auto all = Read(f.dir, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(all.error.has_value());
  ASSERT_EQ(all.entries.size(), 3u);
  EXPECT_EQ(all.entries[2].Anviz->UserCode, 3u);
  EXPECT_EQ(all.entries[2].ReceivedAt, At("2024-06-02T00:00:00.1Z"));
}

TEST(Writer, ReportsEachFailedStep) {
  {  // the directory cannot be created under a regular file
    Fixture f;
    WriteFile(f.tmp / "plain", "x");
    Writer w(f.tmp / "plain/journal", [&] { return f.now; });
    auto st = w.Append({Punch(1)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "create punch journal dir: mkdir " + f.tmp / "plain" + ": not a directory");
  }
  {  // the day's file is a directory
    Fixture f;
    std::filesystem::create_directories(f.dir + "/2024-06-01.jsonl");
    auto st = f.writer.Append({Punch(1)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open punch journal: open " + f.dir + "/2024-06-01.jsonl: is a directory");
  }
  {  // the disk is full
    Fixture f;
    std::filesystem::create_directories(f.dir);
    std::filesystem::create_symlink("/dev/full", f.dir + "/2024-06-01.jsonl");
    auto st = f.writer.Append({Punch(1)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "write punch journal: write " + f.dir + "/2024-06-01.jsonl: no space left on device");
  }
  {  // the file cannot be flushed
    Fixture f;
    f.fail_sync = EIO;
    auto st = f.writer.Append({Punch(1)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "sync punch journal: sync " + f.dir + "/2024-06-01.jsonl: input/output error");
  }
  {  // the directory cannot be flushed after the file was created
    Fixture f;
    Writer w(
        f.dir, [&] { return f.now; },
        [&](int fd, const std::string& path) { return path == f.dir ? EIO : Writer::FsyncFile(fd, path); });
    auto st = w.Append({Punch(1)});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "sync journal directory: sync " + f.dir + ": input/output error");
  }
}

TEST(Writer, KeepsATornLastLineApartFromTheNextBatch) {
  Fixture f;
  ASSERT_TRUE(f.writer.Append({Punch(1)}));
  const std::string file = f.dir + "/2024-06-01.jsonl";
  // A crash in the middle of the next write left half a line.
  const std::string first = Slurp(file);
  const std::string torn = first.substr(0, first.size() / 2);
  WriteFile(file, first + torn);

  ASSERT_TRUE(f.writer.Append({Punch(2), Punch(3)}));
  EXPECT_EQ(Slurp(file).substr(0, first.size() + torn.size() + 1), first + torn + "\n");

  // The reader stops at the torn line and names it.
  auto r = Read(f.dir, At("1970-01-01T00:00:00Z"));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->text().starts_with("2024-06-01.jsonl line 2: ")) << r.error->text();

  // Once the operator removes that line, every later punch is there.
  std::string content = Slurp(file);
  content.erase(first.size(), torn.size() + 1);
  WriteFile(file, content);
  r = Read(f.dir, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[1].Anviz->UserCode, 2u);
  EXPECT_EQ(r.entries[2].Anviz->UserCode, 3u);
}

TEST(Writer, ConcurrentAppendsNeverInterleave) {
  Fixture f;
  Writer other(f.dir, [&] { return f.now; });  // a second process's writer on the same directory
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Writer& w = t % 2 == 0 ? f.writer : other;
      for (int i = 0; i < 50; ++i) {
        std::vector<Entry> batch;
        for (int k = 0; k < 20; ++k) batch.push_back(Punch(static_cast<uint64_t>(t * 100000 + i * 100 + k)));
        ASSERT_TRUE(w.Append(batch));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto r = Read(f.dir, At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  ASSERT_EQ(r.entries.size(), 4u * 50 * 20);
  // Each batch's twenty lines stay together and in order.
  for (size_t i = 0; i < r.entries.size(); i += 20) {
    for (size_t k = 1; k < 20; ++k) EXPECT_EQ(r.entries[i + k].Anviz->UserCode, r.entries[i].Anviz->UserCode + k);
  }
}

}  // namespace
}  // namespace kestrelon::journal
