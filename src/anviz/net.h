// Blocking-style TCP helpers built on non-blocking sockets and poll(), with
// one absolute deadline per call. Errors carry ErrNetwork() (and ErrTimeout()
// for a missed deadline) and name the step and the peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrelon::anviz::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port", "[v6]:port"; a bare IPv6 address is split at its last colon.
Result<HostPort> SplitHostPort(std::string_view address);

// A connected, non-blocking TCP socket.
Result<int> Connect(std::string_view address, Deadline deadline);
Status WriteAll(int fd, const uint8_t* data, size_t n, Deadline deadline, std::string_view peer);
Status ReadFull(int fd, uint8_t* data, size_t n, Deadline deadline, std::string_view peer);
// Closes fd; returns the close error, if any.
Status CloseFd(int fd, std::string_view peer);

}  // namespace kestrelon::anviz::net
