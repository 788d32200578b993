/*
 * Starts an http::Server on a loopback port the OS picks, aborting the process if it cannot
 * listen, and shuts the server down on destruction.
 */
#include "http/testserver.h"

#include <cstdio>
#include <cstdlib>

namespace kestrelon::testing {

TestServer::TestServer(const http::App& app, http::ServerOptions opts)
    : server_(std::make_unique<http::Server>(app, opts)) {
  auto port = server_->ListenTCP("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "test server cannot listen: %s\n", port.error().text().c_str());
    std::abort();
  }
  port_ = *port;
  server_->Start();
}

TestServer::~TestServer() { server_->Shutdown(); }

}  // namespace kestrelon::testing
