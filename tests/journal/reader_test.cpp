/*
 * Checks Read, which takes a journal directory and a cutoff instant and returns the entries
 * received at or after that instant, along with an error when a line cannot be parsed. Only files
 * named as a date with the .jsonl suffix are read, and a file dated before the cutoff's day is
 * skipped whole. The result is ordered by received time, with ties kept in file-name order and
 * then line order. Line builds one encoded entry with a chosen received time and user code, and
 * Codes reduces a result to those codes for comparison.
 */
#include <gtest/gtest.h>

#include "journal/journal.h"
#include "support/temp_dir.h"
#include "support/time.h"

namespace kestrelon::journal {
namespace {

using kestrelon::testing::TempDir;
using kestrelon::testing::WriteFile;

using kestrelon::testing::At;

std::string Line(std::string_view received, uint64_t code) {
  Entry e;
  e.ReceivedAt = At(received);
  e.DeviceID = "0b7e5a1c-2a44-4f0e-9d4e-6f1a2b3c4d5e";
  e.Protocol = kProtocolAnviz;
  e.Anviz = Anviz{code, At("2024-06-01T08:00:00Z"), 0, 0};
  return *EncodeEntry(e) + "\n";
}

std::vector<uint64_t> Codes(const ReadResult& r) {
  std::vector<uint64_t> out;
  for (const auto& e : r.entries) out.push_back(e.Anviz->UserCode);
  return out;
}

TEST(Read, SelectsFilesAndEntriesFromTheCutoff) {
  TempDir tmp;
  WriteFile(tmp / "2024-05-31.jsonl", Line("2024-06-01T16:00:00Z", 1));  // misfiled, but its file is too old
  // The cutoff is inclusive: one nanosecond before 15:00 is dropped, while 15:00 itself is kept.
  WriteFile(tmp / "2024-06-01.jsonl", Line("2024-06-01T14:59:59.999999999Z", 2) + Line("2024-06-01T15:00:00Z", 3) +
                                          Line("2024-06-01T20:00:00Z", 4));
  WriteFile(tmp / "2024-06-02.jsonl", Line("2024-06-02T01:00:00Z", 5) + Line("2024-06-01T15:30:00Z", 6));
  WriteFile(tmp / "2024-06-02.txt", "not a journal");

  // 10:00 at five hours behind UTC is 15:00 UTC.
  auto r = Read(tmp.path(), At("2024-06-01T10:00:00-05:00"));
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  // Entry 6 sits in the later file, but its 15:30 time places it before 4 and 5.
  EXPECT_EQ(Codes(r), (std::vector<uint64_t>{3, 6, 4, 5}));
}

TEST(Read, KeepsFileAndLineOrderForEqualTimes) {
  TempDir tmp;
  WriteFile(tmp / "2024-06-02.jsonl", Line("2024-06-02T09:00:00Z", 3) + Line("2024-06-02T09:00:00Z", 4));
  // The files are written out of name order, so only the file names can explain the expected
  // order.
  WriteFile(tmp / "2024-06-01.jsonl", Line("2024-06-02T09:00:00Z", 1) + Line("2024-06-02T09:00:00Z", 2));
  auto r = Read(tmp.path(), At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(Codes(r), (std::vector<uint64_t>{1, 2, 3, 4}));
}

TEST(Read, SkipsEmptyLinesButCountsThemInErrors) {
  TempDir tmp;
  WriteFile(tmp / "2024-06-01.jsonl",
            "\n" + Line("2024-06-01T10:00:00Z", 1) + "  \r\n\n" + Line("2024-06-01T11:00:00Z", 2));
  auto ok = Read(tmp.path(), At("1970-01-01T00:00:00Z"));
  ASSERT_FALSE(ok.error.has_value());
  EXPECT_EQ(Codes(ok), (std::vector<uint64_t>{1, 2}));

  WriteFile(tmp / "2024-06-02.jsonl", "\n\n" + Line("2024-06-02T10:00:00Z", 3) + "{\"received_at\":");
  auto bad = Read(tmp.path(), At("1970-01-01T00:00:00Z"));
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_TRUE(bad.error->text().starts_with("2024-06-02.jsonl line 4: ")) << bad.error->text();
  // What was read before the failure comes back with it.
  EXPECT_EQ(Codes(bad), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Read, MissingDirectoryIsEmptyAndOverlongLinesFail) {
  TempDir tmp;
  auto none = Read(tmp / "absent", At("1970-01-01T00:00:00Z"));
  EXPECT_FALSE(none.error.has_value());
  EXPECT_TRUE(none.entries.empty());

  // The longest accepted line is one byte under a mebibyte.
  std::string line = Line("2024-06-01T10:00:00Z", 1);
  line.pop_back();
  // The closing brace is dropped, then `,"pad":"` (8 bytes), n x's and `"}` (2 bytes) are added.
  // The total, (size - 1) + 8 + n + 2, equals 2^20 - 1 when n = 2^20 - 1 - size - 9.
  std::string padded =
      line.substr(0, line.size() - 1) + ",\"pad\":\"" + std::string((1 << 20) - 1 - line.size() - 9, 'x') + "\"}";
  ASSERT_EQ(padded.size(), (1u << 20) - 1);
  WriteFile(tmp / "2024-06-01.jsonl", padded + "\n");
  auto fits = Read(tmp.path(), At("1970-01-01T00:00:00Z"));
  EXPECT_FALSE(fits.error.has_value()) << fits.error->text();
  EXPECT_EQ(fits.entries.size(), 1u);

  // One more byte makes the line exactly 2^20 bytes before its newline, and that length is
  // refused.
  WriteFile(tmp / "2024-06-01.jsonl", padded.substr(0, 20) + "x" + padded.substr(20) + "\n");
  auto too_long = Read(tmp.path(), At("1970-01-01T00:00:00Z"));
  ASSERT_TRUE(too_long.error.has_value());
  EXPECT_EQ(too_long.error->text(), "2024-06-01.jsonl line 1: token too long");
}

}  // namespace
}  // namespace kestrelon::journal
