/*
 * Wraps POSIX sockets for the clock client. Connect resolves the address and tries each result
 * with a non-blocking connect bounded by the deadline. WriteAll and ReadFull loop on send and
 * recv, and wait in poll whenever the socket would block, until every byte has moved or the
 * deadline passes. All waiting goes through WaitFor, which recomputes the remaining time each
 * round, so EINTR and repeated waits never push the deadline back. Errors name the step and the
 * peer, and a missed deadline is wrapped with ErrTimeout.
 */
#include "anviz/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "anviz/anviz.h"

namespace kestrelon::anviz::net {
namespace {

// The GNU strerror_r returns a char pointer. An uppercase ASCII first letter is lowered, so
// "Connection refused" becomes "connection refused".
std::string ErrnoText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);  // GNU variant
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error NetError(std::string text) { return Error::WrapText(std::move(text), ErrNetwork()); }

Error TimeoutError(std::string_view step, std::string_view peer) {
  std::string text(step);
  text += ' ';
  text += peer;
  text += ": i/o timeout";
  return Error::WrapText(std::move(text), ErrTimeout());
}

Error StepError(std::string_view step, std::string_view peer, std::string_view what) {
  std::string text(step);
  text += ' ';
  text += peer;
  text += ": ";
  text += what;
  return NetError(std::move(text));
}

// Waits until fd is ready for events or the deadline passes. Returns false on
// time-out.
Result<bool> WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounding up to milliseconds makes 0.4 ms left wait 1 ms instead of returning at once. The
    // poll timeout is capped at 2^30 ms to fit in an int. When poll times out, the next round sees
    // no time left and returns false.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return Fail(NetError("poll: " + ErrnoText(errno)));
  }
}

// The socket is created non-blocking and close-on-exec. The fail lambda closes fd on every error
// path after that point.
Result<int> ConnectOne(const addrinfo* ai, std::string_view address, Deadline deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(StepError("connect", address, ErrnoText(errno)));
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return Fail(std::move(e));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // EINTR is handled like EINPROGRESS: the connect carries on in the background, and its outcome
    // is read from SO_ERROR once the socket is writable.
    if (errno != EINPROGRESS && errno != EINTR) return fail(StepError("connect", address, ErrnoText(errno)));
    auto ready = WaitFor(fd, POLLOUT, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(TimeoutError("connect", address));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(StepError("connect", address, ErrnoText(err)));
  }
  // TCP_NODELAY sends small frames at once; a failure to set it is ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// "[::1]:5010" gives host "::1" and port "5010". Without brackets the split is at the last colon,
// and an empty host such as ":5010" is allowed. The digit check runs before stoi, so stoi cannot
// throw; port "0" passes.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(NetError("address " + std::string(address) + ": " + std::string(why)));
  };
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    hp.host = address.substr(1, close - 1);
    hp.port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    hp.host = address.substr(0, colon);
    hp.port = address.substr(colon + 1);
  }
  if (hp.port.empty() || hp.port.size() > 5 || hp.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(hp.port) > 65535) {
    return bad("invalid port");
  }
  return hp;
}

Result<int> Connect(std::string_view address, Deadline deadline) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host is passed as nullptr. AI_NUMERICSERV accepts only a numeric port, which
  // SplitHostPort has already ensured.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Fail(NetError("lookup " + hp->host + ": " + why));
  }
  std::optional<Error> last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, address, deadline);
    if (fd) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = fd.error();
    // A timeout stops the loop because every address shares the one deadline. Any other error
    // moves on to the next address, and the last error seen is returned.
    if (Is(*last, ErrTimeout())) break;
  }
  ::freeaddrinfo(list);
  if (!last) return Fail(NetError("lookup " + hp->host + ": no addresses"));
  return Fail(*last);
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so the failure comes back as an errno
// instead. When n is 0, the call returns success at once.
Status WriteAll(int fd, const uint8_t* data, size_t n, Deadline deadline, std::string_view peer) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(StepError("write", peer, ErrnoText(errno)));
    auto ready = WaitFor(fd, POLLOUT, deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(TimeoutError("write", peer));
  }
  return {};
}

Status ReadFull(int fd, uint8_t* data, size_t n, Deadline deadline, std::string_view peer) {
  size_t done = 0;
  while (done < n) {
    // The deadline also bounds a peer that keeps trickling bytes.
    if (Clock::now() >= deadline) return Fail(TimeoutError("read", peer));
    ssize_t r = ::recv(fd, data + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    // recv returning 0 means the peer closed the connection: "EOF" when nothing had been read yet,
    // "unexpected EOF" part-way through.
    if (r == 0) return Fail(StepError("read", peer, done == 0 ? "EOF" : "unexpected EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(StepError("read", peer, ErrnoText(errno)));
    auto ready = WaitFor(fd, POLLIN, deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(TimeoutError("read", peer));
  }
  return {};
}

Status CloseFd(int fd, std::string_view peer) {
  // EINTR from close is not reported, and the descriptor is not closed a second time.
  if (::close(fd) != 0 && errno != EINTR) return Fail(StepError("close", peer, ErrnoText(errno)));
  return {};
}

}  // namespace kestrelon::anviz::net
