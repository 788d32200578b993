// The backupmac program end to end: arguments, passphrase line, file errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/pg.h"
#include "support/process.h"

namespace kestrelon {
namespace {

// Writes the content to a fixed path under the gtest temp directory, so a later call with the same
// name overwrites the earlier file; binary mode keeps bytes such as "\r" and NUL as written.
std::string TempFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + "backupmac_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Runs backupmac with the given standard input.
testing::RunResult RunMac(const std::vector<std::string>& args, const std::string& stdin_text) {
  // Standard input goes through a file: /bin/sh execs the binary given as "$0" with the forwarded
  // arguments as "$@", its stdin redirected from the path passed in KS_STDIN.
  const std::string in = TempFile("stdin", stdin_text);
  std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" < \"$KS_STDIN\"",
                                      testing::BinaryDir() + "/cmd/backupmac/backupmac"};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return testing::Run("/bin/sh", sh_args, {{"KS_STDIN", in}});
}

// Byte i holds the value i, so Bytes(40) is the run 0, 1, ..., 39; the same helper gives the MAC
// tests their inputs, which lets the expected codes here match theirs.
std::string Bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

TEST(Backupmac, PrintsTheCode) {
  const std::string file = TempFile("forty", Bytes(40));
  // Only the first line is the passphrase; the second line does not enter the code, which equals
  // the library test's value for "secret pass" over the same 40 bytes.
  auto r = RunMac({file}, "secret pass\nignored second line\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "55e37a18585dbd32ff80815d17a7f921cfdb0e6b53679ef8949bfa2bc74dbdb1\n");
  EXPECT_EQ(r.err, "");

  // Only "\n" is removed: a "\r" stays part of the passphrase.
  r = RunMac({file}, "secret pass\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out, "55e37a18585dbd32ff80815d17a7f921cfdb0e6b53679ef8949bfa2bc74dbdb1\n");

  // An empty passphrase line over a file of exactly 32 bytes.
  r = RunMac({TempFile("zeros", std::string(32, '\0'))}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f1edffb72456f626567ee6984215725ec33ae7aa7377d989a289c359bdad150e\n");
}

// Every failure exits with status 1, prints nothing on stdout and writes exactly one message line
// to stderr.
TEST(Backupmac, Failures) {
  const std::string good = TempFile("good", Bytes(40));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string err;
  };
  // Text with no newline fails the passphrase read even though bytes are present; a 31-byte file
  // falls one byte short of the 32 bytes the code needs before anything else.
  const Case cases[] = {
      {"no argument", {}, "p\n", "usage: backupmac CIPHERTEXT (passphrase on stdin)\n"},
      {"two arguments", {good, good}, "p\n", "usage: backupmac CIPHERTEXT (passphrase on stdin)\n"},
      {"no newline", {good}, "secret", "read backup passphrase\n"},
      {"empty input", {good}, "", "read backup passphrase\n"},
      {"missing file", {"/nonexistent/backup.bin"}, "p\n", "open /nonexistent/backup.bin: no such file or directory\n"},
      {"31 bytes", {TempFile("short", Bytes(31))}, "p\n", "truncated backup ciphertext: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    auto r = RunMac(c.args, c.stdin_text);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace kestrelon
