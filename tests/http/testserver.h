// Serves an App on an ephemeral loopback port for the length of a test.
#pragma once

#include <cstdint>
#include <memory>

#include "http/app.h"
#include "http/server.h"
#include "http/testclient.h"

namespace kestrelon::testing {

class TestServer {
 public:
  // Listens on 127.0.0.1 with a free port and starts serving; fails the test
  // (fatal) when it cannot listen. The app must outlive the server.
  explicit TestServer(const http::App& app, http::ServerOptions opts = {});
  ~TestServer();

  uint16_t port() const { return port_; }
  HttpClient Client() const { return HttpClient::TCP(port_); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace kestrelon::testing
