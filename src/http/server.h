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
  // A kept-alive connection waiting for the first byte of its next request
  // is closed after this long.
  std::chrono::seconds idleTimeout{120};
  // A request's header must be complete this long after the connection
  // opened (first request) or after its first byte (later requests), so a
  // client that trickles header bytes holds a connection only briefly.
  std::chrono::seconds headerTimeout{10};
  // The body must be complete this long after the header.
  std::chrono::seconds bodyTimeout{120};
  size_t headerLimit = 16 * 1024;  // larger headers are answered 431
  // Connections open at once, at most; lowered when the process's descriptor
  // limit would not leave room for the rest of the program (the database
  // pool, files). At the cap a new connection takes the place of one that
  // waits for a request's header (the longest waiting of the peer with the
  // most connections), so slow clients cannot lock others out; when every
  // connection is busy with a request the new one is closed as soon as it
  // is accepted. A request being read, handled or answered is never cut.
  int maxConnections = 512;
  // The share of one client address (an IPv6 client counts by its /64
  // network); a connection beyond it is closed as soon as it is accepted.
  // Unix-domain socket peers count only towards maxConnections.
  int maxConnectionsPerAddress = 64;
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
  // Connections open right now, and the cap in force (maxConnections after
  // the descriptor limit is taken into account).
  int OpenConnections() const;
  int ConnectionCap() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelon::http
