// What one client can make the server hold: request targets, the body limit
// before and behind a gate, the header and body deadlines, and the cap on
// connections with its per-address share and its eviction of connections
// that wait for a header. Slow clients are real sockets on
// loopback (127.0.0.x addresses stand for different hosts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/app.h"
#include "http/middleware.h"
#include "http/server.h"
#include "http/testclient.h"

namespace kestrelon::http {
namespace {

using namespace std::chrono_literals;
using testing::HeaderList;
using testing::HttpClient;
using testing::HttpResponse;

// A raw TCP connection from a chosen loopback source address.
class RawConn {
 public:
  RawConn(uint16_t port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // True when the server closes the connection within the timeout (what it
  // sent before closing is kept in received()).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.c_str() + 9);
}

class Limits : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(app_, opts);
    auto port = server_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  // Waits until the server counts n open connections.
  bool OpenReaches(int n) {
    for (int i = 0; i < 400; ++i) {
      if (server_->OpenConnections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  App app_{AppOptions{"Kestrelon", "test", 4 << 20, 1 << 10}};
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(Limits, OnlyAnAbsolutePathWithStorableTextIsRouted) {
  app_.Get("/api/v1/x", [&](Context& c) {
    ++handled_;
    c.Text(200, "x");
  });
  Start();
  const char* refused[] = {
      "api/v1/x",           // no leading slash
      "*",                  // asterisk form
      "http://h/api/v1/x",  // absolute form
      "/api/v1/x%00",       // NUL in a path segment
      "/api/v1/x?a=%00",    // NUL in a query value
      "/api/v1/x?%00=1",    // NUL in a query key
      "/api/v1/x?a=%ff",    // a query value that is not UTF-8
      "/api/v1/x%c3",       // a path segment that is not UTF-8
      "/api/v1/x\xff",      // raw bytes that are not UTF-8
  };
  for (const char* target : refused) {
    HttpClient client = HttpClient::TCP(port_);
    HttpResponse r = client.Raw(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 400) << target << " " << r.error;
    EXPECT_EQ(r.Header("Server"), "Kestrelon") << target;
  }
  EXPECT_EQ(handled_.load(), 0);
  // Well-formed neighbours are served as before.
  HttpClient client = HttpClient::TCP(port_);
  for (const char* target : {"/api/v1/x", "/API/v1/x/", "/api/v1/x?a=%C3%A9&b=%zz"}) {
    EXPECT_EQ(client.Get(target).status, 200) << target;
  }
}

TEST_F(Limits, BodiesBeyondTheOpenLimitNeedTheGate) {
  const auto echo = [&](Context& c) {
    ++handled_;
    c.Text(200, std::to_string(c.req().body.size()));
  };
  app_.Post("/api/login", echo);
  app_.UseGate(
      "/api", [](Context& c) { c.Cookie("session").empty() ? c.Text(401, "no") : c.Next(); },
      [](const Request& r) { return r.cookies.contains("session"); });
  app_.Post("/api/upload", echo);
  Start();
  const std::string small(1 << 10, 'a'), large(8 << 10, 'b');
  struct Case {
    std::string path, cookie, body;
    int want;
  } cases[] = {
      {"/api/login", "", small, 200},
      {"/api/login", "session=1", large, 413},  // before the gate: the open limit
      {"/api/upload", "", large, 413},          // the gate would refuse it
      {"/api/upload", "session=1", large, 200},
      {"/api/nowhere", "session=1", large, 413},  // no route: nothing needs a body
      {"/elsewhere", "", large, 413},
  };
  for (const Case& c : cases) {
    HttpClient client = HttpClient::TCP(port_);
    HeaderList h;
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    HttpResponse r = client.Post(c.path, c.body, h);
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.cookie << " " << r.error;
    if (c.want == 200) {
      EXPECT_EQ(r.body, std::to_string(c.body.size()));
    }
  }
  // A chunked body is held to the same limit as it arrives.
  std::string chunked = "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  EXPECT_EQ(HttpClient::TCP(port_).Raw(chunked + "0\r\n\r\n").status, 413);
  EXPECT_EQ(handled_.load(), 2);
}

TEST(BodyLimit, FollowsTheWalkOfTheChain) {
  App unlimited;  // no open limit: every route keeps the full limit
  unlimited.Post("/a", [](Context&) {});
  Request r;
  r.method = "POST";
  r.target = "/a";
  r.ParseTarget();
  EXPECT_EQ(unlimited.BodyLimit(r), size_t{4 << 20});

  App app(AppOptions{"Kestrelon", "test", 4 << 20, 64 << 10});
  app.Post("/v1/login", [](Context&) {});
  Group v1 = app.MakeGroup("/v1");
  v1.UseGate([](Context& c) { c.Next(); }, [](const Request& q) { return q.cookies.contains("s"); });
  v1.Put("/users/:id", [](Context&) {});
  struct Case {
    std::string method, target, cookie;
    size_t want;
  } cases[] = {
      {"POST", "/v1/login", "s=1", 64 << 10},   {"PUT", "/v1/users/7", "s=1", 4 << 20},
      {"PUT", "/V1/Users/7/", "s=1", 4 << 20},  {"PUT", "/v1/users/7", "", 64 << 10},
      {"POST", "/v1/users/7", "s=1", 64 << 10},  // another method: 405, no body needed
      {"PUT", "/v2/users/7", "s=1", 64 << 10},
  };
  for (const Case& c : cases) {
    Request q;
    q.method = c.method;
    q.target = c.target;
    q.ParseTarget();
    if (!c.cookie.empty()) q.headers.Add("Cookie", c.cookie);
    q.ParseCookies();
    EXPECT_EQ(app.BodyLimit(q), c.want) << c.method << " " << c.target << " " << c.cookie;
  }
}

TEST_F(Limits, HeaderDeadlineIsShortBodyDeadlineAndKeepAliveLonger) {
  app_.Get("/x", [](Context& c) { c.Text(200, "x"); });
  app_.Post("/x", [](Context& c) { c.Text(200, std::to_string(c.req().body.size())); });
  ServerOptions o;
  o.headerTimeout = 1s;
  o.bodyTimeout = 30s;
  o.idleTimeout = 30s;
  Start(o);

  // Header bytes trickling in: closed at the header deadline, unanswered.
  RawConn trickle(port_);
  ASSERT_TRUE(trickle.Send("GET /x HTTP/1.1\r\n"));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      if (!trickle.Send("X-A: b\r\n")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(trickle.ClosedWithin(8s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  stop = true;
  feeder.join();
  EXPECT_EQ(trickle.received(), "");

  // A connection opened and left silent is not kept either.
  RawConn silent(port_);
  EXPECT_TRUE(silent.ClosedWithin(8s));

  // A body that takes longer than the header deadline is still read.
  RawConn upload(port_);
  ASSERT_TRUE(upload.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(upload.Send("0123456789"));
  }
  EXPECT_TRUE(upload.ClosedWithin(8s));
  EXPECT_EQ(StatusOf(upload.received()), 200) << upload.received();
  EXPECT_TRUE(upload.received().ends_with("\r\n\r\n30")) << upload.received();

  // A kept-alive connection may stay quiet longer than the header deadline.
  HttpClient client = HttpClient::TCP(port_);
  EXPECT_EQ(client.Get("/x").status, 200);
  std::this_thread::sleep_for(1500ms);
  HttpResponse again = client.Get("/x");
  EXPECT_EQ(again.status, 200) << again.error;
  EXPECT_TRUE(again.reusedConnection);
}

TEST_F(Limits, ConnectionsOverTheShareAreClosedWaitingOnesMakeRoomAtTheCap) {
  app_.Get("/x", [](Context& c) { c.Text(200, "x"); });
  app_.Post("/x", [](Context& c) { c.Text(200, std::to_string(c.req().body.size())); });
  ServerOptions o;
  o.maxConnections = 6;
  o.maxConnectionsPerAddress = 3;
  o.headerTimeout = 4s;
  Start(o);
  ASSERT_EQ(server_->ConnectionCap(), 6);

  // One host fills its share with a request in progress and two silent
  // connections; its next connection is closed at once.
  RawConn busy(port_, "127.0.0.2");
  ASSERT_TRUE(busy.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"));
  RawConn quiet1(port_, "127.0.0.2"), quiet2(port_, "127.0.0.2");
  ASSERT_TRUE(OpenReaches(3));
  RawConn over(port_, "127.0.0.2");
  ASSERT_TRUE(over.connected());
  EXPECT_TRUE(over.ClosedWithin(1s));
  EXPECT_EQ(over.received(), "");
  // Another host is served meanwhile.
  EXPECT_EQ(HttpClient::TCP(port_).Get("/x").status, 200);

  ASSERT_TRUE(OpenReaches(3));

  // A second host's three fill the total. A newcomer from a third host is let
  // in, and for it the connection waiting longest for a header at the
  // biggest peer (quiet1: both hosts hold three) is closed.
  RawConn b1(port_, "127.0.0.3"), b2(port_, "127.0.0.3"), b3(port_, "127.0.0.3");
  ASSERT_TRUE(OpenReaches(6));
  RawConn third(port_, "127.0.0.4");
  ASSERT_TRUE(third.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(quiet1.ClosedWithin(1s));
  EXPECT_EQ(quiet1.received(), "");
  EXPECT_TRUE(third.ClosedWithin(3s));
  EXPECT_EQ(StatusOf(third.received()), 200) << third.received();

  // The request in progress is not harmed: it completes and is answered.
  ASSERT_TRUE(busy.Send("cd"));
  EXPECT_TRUE(busy.ClosedWithin(3s));
  EXPECT_EQ(StatusOf(busy.received()), 200) << busy.received();

  // The silent ones go at the header deadline and the hosts are served again.
  EXPECT_TRUE(quiet2.ClosedWithin(8s));
  EXPECT_TRUE(b3.ClosedWithin(8s));
  ASSERT_TRUE(OpenReaches(0));
  RawConn back(port_, "127.0.0.2");
  ASSERT_TRUE(back.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(back.ClosedWithin(3s));
  EXPECT_EQ(StatusOf(back.received()), 200);
}

TEST_F(Limits, WhenEveryConnectionIsBusyANewcomerIsRefused) {
  app_.Post("/x", [](Context& c) { c.Text(200, std::to_string(c.req().body.size())); });
  ServerOptions o;
  o.maxConnections = 3;
  Start(o);
  std::vector<std::unique_ptr<RawConn>> uploads;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    uploads.push_back(std::make_unique<RawConn>(port_, source));
    ASSERT_TRUE(
        uploads.back()->Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"));
  }
  ASSERT_TRUE(OpenReaches(3));
  std::this_thread::sleep_for(300ms);  // their headers are read: none is waiting
  RawConn late(port_, "127.0.0.5");
  EXPECT_TRUE(late.ClosedWithin(1s));
  EXPECT_EQ(late.received(), "");
  for (auto& u : uploads) {
    ASSERT_TRUE(u->Send("cd"));
    EXPECT_TRUE(u->ClosedWithin(3s));
    EXPECT_EQ(StatusOf(u->received()), 200) << u->received();
  }
}

TEST(Cap, FitsTheDescriptorLimit) {
  App app;
  ServerOptions o;
  o.maxConnections = 1 << 30;
  Server s(app, o);
  EXPECT_GE(s.ConnectionCap(), 16);
  EXPECT_LT(s.ConnectionCap(), 1 << 30);
}

}  // namespace
}  // namespace kestrelon::http
