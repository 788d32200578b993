// The authentication code of an encrypted backup file: HMAC-SHA-256 over the
// whole ciphertext, keyed by PBKDF2 of the passphrase salted with the file's
// 32-byte header.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrelon::backupauth {

inline constexpr size_t kHeaderSize = 32;
inline constexpr int kIterations = 250000;
// Separates this use of the passphrase from every other; codes are produced and
// verified with the same label.
inline constexpr std::string_view kSaltLabel = "kestrelon-backup-hmac-v1:";
static_assert(kSaltLabel.size() == 25);

// Reads up to n bytes into buf; 0 means end of input. A read failure is an
// error whose text names it.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

// 64 lower-case hex digits. Fewer than 32 bytes fail with
// "truncated backup ciphertext: %w".
[[nodiscard]] Result<std::string> MAC(const Reader& in, std::string_view passphrase);

// A Reader over an open file descriptor; errors read "read NAME: reason".
Reader FdReader(int fd, std::string name);
// A Reader over bytes in memory.
Reader StringReader(std::string_view data);

}  // namespace kestrelon::backupauth
