/*
 * Computes an HMAC-SHA-256 over a backup ciphertext read through a Reader callable. The Reader
 * returns the byte count read, with zero meaning end of input. MAC reads the fixed-size header
 * first and derives the key by PBKDF2 from the passphrase and a salt of the label plus that
 * header. It then feeds the header and the rest of the stream through the Hmac wrapper and returns
 * the tag as hex. Hmac.Init must succeed before Update and Final are called.
 */
#include "backupauth/mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/crypto.h"
#include "common/text.h"

namespace kestrelon::backupauth {

namespace {

// Lets both OpenSSL object types share one deleter for unique_ptr.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

Error OpenSSLError(std::string_view step) {
  return Error::WrapText("backup code: " + std::string(step), Error::Plain(std::string(step)));
}

// Streams bytes into HMAC-SHA-256.
class Hmac {
 public:
  Status Init(std::string_view key) {
    // The MAC algorithm and its context are both released by unique_ptr on every return path.
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac_) return Fail(OpenSSLError("HMAC unavailable"));
    ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!ctx_) return Fail(OpenSSLError("HMAC context"));
    // A writable array is used because the OpenSSL parameter constructor takes a non-const char
    // pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      return Fail(OpenSSLError("HMAC init"));
    }
    return {};
  }
  Status Update(const char* p, size_t n) {
    if (EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(p), n) != 1) {
      return Fail(OpenSSLError("HMAC update"));
    }
    return {};
  }
  Result<std::string> Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(ctx_.get(), out, &len, sizeof out) != 1) return Fail(OpenSSLError("HMAC final"));
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx_;
};

}  // namespace

Result<std::string> MAC(const Reader& in, std::string_view passphrase) {
  char header[kHeaderSize];
  size_t have = 0;
  // A reader may return fewer bytes than asked, so reading repeats until the whole header has
  // arrived.
  while (have < kHeaderSize) {
    auto n = in(header + have, kHeaderSize - have);
    if (!n) return Fail(Error::Wrap("truncated backup ciphertext: ", n.error()));
    if (*n == 0) {
      // A short file reads as "unexpected EOF", an empty one as "EOF".
      return Fail(Error::Wrap("truncated backup ciphertext: ", Error::Plain(have == 0 ? "EOF" : "unexpected EOF")));
    }
    have += *n;
  }

  // Because the header is part of the salt, each backup gets its own key even with the same
  // passphrase.
  std::string salt(kSaltLabel);
  salt.append(header, kHeaderSize);
  const std::string key = Pbkdf2Sha256(passphrase, salt, kIterations, 32);

  Hmac h;
  if (auto ok = h.Init(key); !ok) return Fail(ok.error());
  // The header itself is also covered by the tag.
  if (auto ok = h.Update(header, kHeaderSize); !ok) return Fail(ok.error());
  char buf[64 * 1024];
  for (;;) {
    auto n = in(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto ok = h.Update(buf, *n); !ok) return Fail(ok.error());
  }
  auto sum = h.Final();
  if (!sum) return Fail(sum.error());
  return HexEncode(*sum);
}

Reader FdReader(int fd, std::string name) {
  // Retries reads interrupted by a signal, and reports any other failure with the stream name and
  // the lower-cased error text.
  return [fd, name = std::move(name)](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      std::string reason = std::strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Fail(Error::Plain("read " + name + ": " + reason));
    }
  };
}

Reader StringReader(std::string_view data) {
  // The position lives behind a shared_ptr, so copies of the reader advance together. The data
  // must outlive the reader.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> Result<size_t> {
    // Once all data has been consumed, take is zero, which signals end of input.
    const size_t take = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

}  // namespace kestrelon::backupauth
