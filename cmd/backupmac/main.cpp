// backupmac: prints the authentication code of an encrypted backup file. The
// passphrase comes as the first line of standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "backupauth/mac.h"

using namespace kestrelon;

namespace {

int Die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The first line of standard input without its "\n"; false when no newline
// arrives before the end of input (or reading fails).
bool ReadPassphrase(std::string& out) {
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    out += c;
  }
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Die("usage: backupmac CIPHERTEXT (passphrase on stdin)");
  std::string passphrase;
  if (!ReadPassphrase(passphrase)) return Die("read backup passphrase");

  const std::string path = argv[1];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Die("open " + path + ": " + ErrnoText(errno));
  auto code = backupauth::MAC(backupauth::FdReader(fd, path), passphrase);
  ::close(fd);
  if (!code) return Die(code.error().text());
  std::printf("%s\n", code->c_str());
  return 0;
}
