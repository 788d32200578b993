// A server for throughput measurements of the HTTP layer.
//   healthz_server layer PORT     serves GET /healthz through the layer (App,
//                                 Recover, worker pool) like the api does
//   healthz_server baseline PORT  a bare keep-alive socket server that answers
//                                 every request with the same bytes, the
//                                 ceiling the layer is compared against
// Runs until SIGINT or SIGTERM.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/app.h"
#include "http/middleware.h"
#include "http/server.h"

using namespace kestrelon;

namespace {

// sigwait takes SIGINT or SIGTERM here only because main blocked both before any thread started.
// The signals stay pending instead of ending the process.
void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig;
  sigwait(&set, &sig);
}

// The route runs behind Recover on the App's pipeline. A failed ListenTCP prints its error and
// exits with 1.
int Layer(uint16_t port) {
  http::App app;
  app.Use(http::Recover());
  app.Get("/healthz", [](http::Context& c) { c.JSON(200, Json{{"status", "ok"}}); });
  http::Server server(app);
  auto bound = server.ListenTCP("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().text().c_str());
    return 1;
  }
  // Start serves in the background while this thread waits for a signal. After that comes
  // Shutdown.
  server.Start();
  WaitForSignal();
  server.Shutdown();
  return 0;
}

// The bytes are buffered until a blank line ends a header block, and each such block gets the same
// answer. Pipelined requests that arrive in one recv are answered one by one. The body is 15
// bytes, matching Content-Length.
void ServeConnection(int fd) {
  static const std::string kAnswer =
      "HTTP/1.1 200 OK\r\nServer: Kestrelon\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
      "{\"status\":\"ok\"}";
  std::string buf;
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed, and a negative value means an error. Either way the connection
    // is closed.
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t end;
    while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
      buf.erase(0, end + 4);
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

// The server listens on loopback only with a backlog of 512. SO_REUSEADDR lets a restart bind the
// same port at once.
int Baseline(uint16_t port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  // One detached thread accepts. Each connection gets its own detached thread, with TCP_NODELAY so
  // small answers go out without delay.
  std::thread([lfd] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(ServeConnection, fd).detach();
    }
  }).detach();
  WaitForSignal();
  // The listener and connections are not closed. They end when the process exits.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s layer|baseline PORT\n", argv[0]);
    return 2;
  }
  // The signals are blocked before any thread is created, so every thread inherits the mask and
  // only sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // atoi turns a non-numeric PORT into 0.
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  if (std::strcmp(argv[1], "layer") == 0) return Layer(port);
  if (std::strcmp(argv[1], "baseline") == 0) return Baseline(port);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
