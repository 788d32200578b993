/*
 * Runs the network side of the simulated clocks. Add binds one socket per clock, stores it as a
 * listener and wakes the acceptor thread, which the constructor starts, through the change pipe.
 * The acceptor polls the stop pipe, the change pipe and every listening socket, and it hands each
 * accepted connection to its own thread running serve. serve reads frames, asks the Clock for a
 * ReplyPlan and writes the reply with the planned delay, trickle or cut. Every blocking wait also
 * watches the stop pipe, so the one byte Stop writes makes the acceptor and all connection threads
 * return. mu_ guards clocks_, listeners_ and conns_.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clocksim/sim.h"

namespace kestrelon::clocksim {
namespace {

std::unexpected<Error> SysError(std::string step) { return PlainError(step + ": " + std::strerror(errno)); }

// A socket bound to host:port; listening when asked.
Result<int> Bind(const std::string& host, uint16_t port, bool listen) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV matches the decimal port string built below.
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* ai = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &ai); rc != 0) {
    return PlainError("resolve " + host + ": " + ::gai_strerror(rc));
  }
  // Only the first address that getaddrinfo returns is tried.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(ai);
    return SysError("socket");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // The error is built before freeaddrinfo and close, which could overwrite errno.
    auto e = SysError("bind " + host + ":" + service);
    ::freeaddrinfo(ai);
    ::close(fd);
    return e;
  }
  ::freeaddrinfo(ai);
  // With listen false the socket stays bound but not listening, which is how a refusing clock is
  // made.
  if (listen && ::listen(fd, 512) != 0) {
    auto e = SysError("listen " + host + ":" + service);
    ::close(fd);
    return e;
  }
  return fd;
}

// Reads back the port the kernel picked when 0 was asked for. Returns 0 if getsockname fails, and
// reads any family other than AF_INET as IPv6.
uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool HasRefuse(const ClockConfig& c) {
  for (const Fault& f : c.faults)
    if (f.kind == Fault::Kind::kRefuse) return true;
  return false;
}

// Waits for fd to be ready or the stop pipe to become readable; false when
// stopping or after a poll error.
bool WaitReady(int fd, short events, int stop_fd, int timeout_ms = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    // With the default timeout of -1, poll returns only on an event. With a finite timeout, a
    // timeout also returns true, so the caller simply retries its I/O.
    return n > 0 || timeout_ms >= 0;
  }
}

bool ReadExact(int fd, uint8_t* buf, size_t n, int stop_fd) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == 0) {
      // The peer closed the connection before n bytes arrived.
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!WaitReady(fd, POLLIN, stop_fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* buf, size_t n, int stop_fd) {
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL makes a closed peer show up as a send error instead of raising SIGPIPE.
    ssize_t w = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitReady(fd, POLLOUT, stop_fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sleeps unless stopping; false when stopping.
bool Pause(Nanos d, int stop_fd) {
  if (d <= Nanos::zero()) return true;
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Rounding up turns 0.3 ms left into a 1 ms poll instead of a 0 ms busy spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{stop_fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Only the stop pipe is polled, so n > 0 means stopping. A poll error loops and works out the
    // time left again.
    if (n > 0) return false;
  }
}

}  // namespace

Server::Server() {
  // Non-blocking pipes keep the writes in wake and Stop from blocking, and let acceptLoop read
  // them until empty.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(change_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("clocksim: pipe");
    std::abort();
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() {
  Stop();
  // The pipes are closed only after Stop has joined every thread that polls them.
  for (int fd : {stop_pipe_[0], stop_pipe_[1], change_pipe_[0], change_pipe_[1]}) ::close(fd);
}

void Server::wake() {
  char c = 1;
  // A failed write is ignored: a full pipe already has a wake pending.
  [[maybe_unused]] ssize_t n = ::write(change_pipe_[1], &c, 1);
}

Result<Clock*> Server::Add(ClockConfig cfg) {
  if (!Zone::Load(cfg.zone)) return PlainError("unknown time zone " + cfg.zone);
  bool refuse = HasRefuse(cfg);
  auto fd = Bind(cfg.host, cfg.port, !refuse);
  if (!fd) return Fail(fd.error());
  // The config keeps the real port, so a request for port 0 ends up with the ephemeral port.
  cfg.port = BoundPort(*fd);
  auto clock = std::make_unique<Clock>(std::move(cfg));
  Clock* raw = clock.get();
  {
    std::lock_guard lock(mu_);
    clocks_.push_back(std::move(clock));
    listeners_.push_back({raw, *fd, !refuse});
  }
  // Signals the acceptor after the lock is released, so it rebuilds its poll set with the new
  // listener.
  wake();
  return raw;
}

Status Server::SetRefusing(Clock* clock, bool refusing) {
  std::lock_guard lock(mu_);
  for (Listener& l : listeners_) {
    if (l.clock != clock) continue;
    if (refusing && l.listening) {
      // Closing the listener resets queued connections; a bound socket that
      // does not listen makes the kernel refuse new ones.
      ::close(l.fd);
      auto fd = Bind(clock->cfg_.host, clock->port_, false);
      if (!fd) {
        // fd -1 marks a listener with no socket; the accept branch below binds it again before
        // listening.
        l.fd = -1;
        return Fail(fd.error());
      }
      l.fd = *fd;
      l.listening = false;
    } else if (!refusing && !l.listening) {
      if (l.fd < 0) {
        auto fd = Bind(clock->cfg_.host, clock->port_, false);
        if (!fd) return Fail(fd.error());
        l.fd = *fd;
      }
      if (::listen(l.fd, 512) != 0) return SysError("listen");
      l.listening = true;
    }
    wake();
    return {};
  }
  return PlainError("unknown clock");
}

void Server::Stop() {
  // exchange makes a second call, such as the one from the destructor, return at once.
  if (stopping_.exchange(true)) return;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &c, 1);
  // The acceptor is joined first, so no connection can be added to conns_ after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Conn> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (Conn& c : conns) c.thread.join();
  std::lock_guard lock(mu_);
  for (Listener& l : listeners_)
    if (l.fd >= 0) ::close(l.fd);
  listeners_.clear();
}

void Server::acceptLoop() {
  std::vector<pollfd> fds;
  std::vector<Clock*> owners;
  // The poll timeout of 1000 ms caps how long finished connection threads wait to be reaped.
  while (!stopping_) {
    fds.clear();
    owners.clear();
    fds.push_back({stop_pipe_[0], POLLIN, 0});
    fds.push_back({change_pipe_[0], POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      for (const Listener& l : listeners_) {
        if (!l.listening || l.fd < 0) continue;
        fds.push_back({l.fd, POLLIN, 0});
        owners.push_back(l.clock);
      }
      // Reap finished connection threads.
      for (size_t i = 0; i < conns_.size();) {
        // done is set only after serve returns, so this join does not wait on a live connection.
        if (conns_[i].done->load()) {
          conns_[i].thread.join();
          // Swap-and-pop removal; the order of conns_ does not matter.
          conns_[i] = std::move(conns_.back());
          conns_.pop_back();
        } else {
          ++i;
        }
      }
    }
    int n = ::poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(change_pipe_[0], buf, sizeof buf) > 0) {
      }
      continue;  // the listener set may have changed under the fds gathered
    }
    // Entries 0 and 1 are the pipes, so fds[i] belongs to owners[i - 2].
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        // Accepts until the non-blocking listener has nothing left queued.
        int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto done = std::make_shared<std::atomic<bool>>(false);
        Clock* clock = owners[i - 2];
        std::lock_guard lock(mu_);
        conns_.push_back({std::thread([this, c, clock, done] {
                            serve(c, clock);
                            done->store(true);
                          }),
                          done});
      }
    }
  }
}

void Server::serve(int fd, Clock* clock) {
  const int stop = stop_pipe_[0];
  for (;;) {
    uint8_t head[8];
    if (!ReadExact(fd, head, 1, stop)) break;
    if (head[0] != anviz::kSTX) break;  // not a clock frame: hang up
    if (!ReadExact(fd, head + 1, 7, stop)) break;
    // The header is STX, a 4-byte big-endian device code, the command, then a 2-byte big-endian
    // payload length. For example, head[6]=0x01 and head[7]=0x02 give n=258, so 260 more bytes are
    // read: the payload plus a little-endian CRC.
    size_t n = (size_t{head[6]} << 8) | head[7];
    std::vector<uint8_t> frame(head, head + 8);
    frame.resize(8 + n + 2);
    if (!ReadExact(fd, frame.data() + 8, n + 2, stop)) break;
    uint16_t sum = static_cast<uint16_t>(frame[8 + n] | (frame[9 + n] << 8));
    // The CRC covers the 8-byte header and the payload.
    if (sum != anviz::Crc16(frame.data(), 8 + n)) continue;  // a clock ignores a damaged frame
    uint32_t code = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
    ReplyPlan plan = clock->Respond(code, head[5], {reinterpret_cast<const char*>(frame.data() + 8), n});
    if (!plan.reply) continue;
    if (!Pause(plan.delay, stop)) break;
    // drop_after caps the bytes sent. For example, a 20-byte reply with drop_after 10 sends 10
    // bytes, and then the connection is closed below.
    size_t limit = plan.drop_after.value_or(plan.bytes.size());
    bool ok = true;
    if (plan.trickle > Nanos::zero()) {
      for (size_t i = 0; i < limit && ok; ++i) {
        // The trickle pause falls between bytes, not after the last one.
        ok = WriteAll(fd, &plan.bytes[i], 1, stop) && (i + 1 == limit || Pause(plan.trickle, stop));
      }
    } else {
      ok = WriteAll(fd, plan.bytes.data(), limit, stop);
    }
    if (!ok || plan.drop_after) break;
  }
  ::close(fd);
}

}  // namespace kestrelon::clocksim
