// Server: serves an App over TCP and Unix-domain sockets. Connections are read
// and written on a few I/O threads; handlers run on a separate worker pool,
// since they block on the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/app.h"

namespace kestrelon::http {

struct ServerOptions {
  int ioThreads = 2;
  int workerThreads = 16;
  // A connection waiting for the first byte of its next request is closed
  // after this long, and a request must arrive completely within it (so it
  // is also the header read timeout).
  std::chrono::seconds idleTimeout{120};
  size_t headerLimit = 16 * 1024;  // larger headers are answered 431
};

class Server {
 public:
  // The app must outlive the server and stay unchanged while it runs.
  explicit Server(const App& app, ServerOptions opts = {});
  ~Server();  // shuts down when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens now, so the caller sees a taken port at once. host ""
  // means every interface (IPv6 and IPv4 when available); port 0 picks a free
  // port. Returns the bound port.
  Result<uint16_t> ListenTCP(const std::string& host, uint16_t port);
  // Listens on a Unix-domain socket at path; a stale socket file there is
  // replaced (a live one, or a file that is not a socket, is an error). When
  // mode is given the socket file gets those permission bits. The file is
  // removed at shutdown.
  Status ListenUnix(const std::string& path, std::optional<unsigned> mode = std::nullopt);

  // Starts accepting on every listener. Call once, after the Listen calls.
  void Start();
  // Stops accepting, closes idle connections, waits (without a deadline) for
  // every request in flight to be answered, then stops the threads.
  // Idempotent.
  void Shutdown();
  // The same with a deadline: connections still open when it passes are
  // closed (their answers are lost) and false is returned. Handlers still
  // running are waited for before the threads stop.
  bool Shutdown(std::chrono::milliseconds deadline);

  // Requests being handled or answered right now.
  int InFlight() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelon::http
