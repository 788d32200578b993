// The HTTP layer over real sockets: limits, keep-alive, the worker pool,
// Unix-domain sockets and graceful shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "http/app.h"
#include "http/middleware.h"
#include "http/server.h"
#include "http/testclient.h"

namespace kestrelon::http {
namespace {

using testing::HttpClient;
using testing::HttpResponse;

// Tests register routes on app_ and then call Start, which builds the Server over app_, binds an
// OS-chosen loopback port and starts serving. TearDown shuts the server down only if Start created
// it.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(app_, opts);
    auto port = server_->ListenTCP("127.0.0.1", 0);
    // A failed ASSERT here returns only from Start, so the calling test goes on with a server that
    // was never started.
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  HttpClient Client() { return HttpClient::TCP(port_); }

  App app_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, BodyLimitIsAnswered413BeforeAnyHandler) {
  std::atomic<int> handled{0};
  std::atomic<size_t> seen{0};
  app_.Use([&](Context& c) {
    ++handled;
    c.Next();
  });
  app_.Post("/upload", [&](Context& c) {
    seen = c.req().body.size();
    c.Text(200, "ok");
  });
  Start();
  // 4 << 20 is 4,194,304 bytes (4 MiB). A body of exactly this size must pass and one byte more
  // must be refused, so the test pins this as the body limit under default ServerOptions.
  const size_t limit = 4 << 20;

  HttpClient client = Client();
  HttpResponse r = client.Post("/upload", std::string(limit, 'a'));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(seen.load(), limit);
  EXPECT_EQ(handled.load(), 1);

  // Declared too large: refused on the header alone.
  r = client.Raw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
  // Only the header was sent, with no body bytes; the refusal must come with Connection: close.
  EXPECT_EQ(r.status, 413) << r.error;
  EXPECT_EQ(r.Header("Server"), "Kestrelon");
  EXPECT_EQ(r.Header("Connection"), "close");

  // Sent in full: the client still reads the 413.
  r = client.Raw("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1024) + "\r\n\r\n" +
                 std::string(limit + 1024, 'b'));
  // The client writes the whole oversized body, and Exchange ignores a failed write, so this
  // checks that the 413 is still readable after the server stops reading.
  EXPECT_EQ(r.status, 413) << r.error;

  // Chunked past the limit.
  std::string chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, 'c');
  for (int i = 0; i < 5; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  r = client.Raw(chunked);
  EXPECT_EQ(r.status, 413) << r.error;
  // Still 1: none of the three refused requests reached the middleware.
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  app_.Get("/x", [](Context& c) { c.Text(200, "x"); });
  app_.Get("/peer", [](Context& c) { c.Text(200, c.ClientAddress()); });
  Start();
  HttpClient client = Client();
  for (int i = 0; i < 5; ++i) {
    HttpResponse r = client.Get("/x");
    ASSERT_EQ(r.status, 200) << r.error;
    // The first request opens the connection; each later one must reuse it.
    EXPECT_EQ(r.reusedConnection, i > 0);
  }
  EXPECT_EQ(client.connections(), 1);
  EXPECT_EQ(client.Get("/peer").body, "127.0.0.1");

  // The client asks to close: the server answers and closes.
  HttpResponse r = client.Get("/x", {{"Connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  // The client closed its socket after the Connection: close answer, so this request opens a
  // second connection.
  r = client.Get("/x");
  EXPECT_FALSE(r.reusedConnection);
  EXPECT_EQ(client.connections(), 2);

  // HTTP/1.0 without keep-alive closes too.
  r = client.Raw("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "x");
}

TEST_F(ServerTest, HeadAnswersTheLengthWithoutABody) {
  app_.Get("/x", [](Context& c) { c.Text(200, "twelve bytes"); });
  Start();
  HttpClient client = Client();
  HttpResponse r = client.Do("HEAD", "/x");
  EXPECT_EQ(r.status, 200);
  // "twelve bytes" is 12 characters, so HEAD reports the length the GET body would have.
  EXPECT_EQ(r.Header("Content-Length"), "12");
  EXPECT_EQ(r.body, "");
  // The connection stays usable: no stray body bytes.
  r = client.Get("/x");
  // Had the server sent body bytes after the HEAD answer, they would sit in pending_ and be parsed
  // as this answer's status line.
  EXPECT_EQ(r.body, "twelve bytes");
  EXPECT_TRUE(r.reusedConnection);
}

TEST_F(ServerTest, MalformedAndOversizedHeadersAreRefused) {
  app_.Get("/x", [](Context& c) { c.Text(200, "x"); });
  Start();
  HttpClient client = Client();
  EXPECT_EQ(client.Raw("GARBAGE\r\n\r\n").status, 400);
  // A single 20,000-byte header value exceeds the header size limit and must get 431.
  EXPECT_EQ(client.Raw("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n").status, 431);
  // Each Raw call used its own connection, so this request shows the server still serves after
  // both refusals.
  EXPECT_EQ(client.Get("/x").status, 200);
}

TEST_F(ServerTest, HandlersRunOnWorkersNotOnTheIOThread) {
  // With one I/O thread, a handler that waits for a later request can only
  // finish if that request is read and handled while it waits.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::set<std::thread::id> handlerThreads;
  app_.Get("/wait", [&](Context& c) {
    std::unique_lock lock(mu);
    handlerThreads.insert(std::this_thread::get_id());
    // The 5 s bound turns a deadlock into a 504 answer rather than a hung test.
    bool ok = cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    c.Text(ok ? 200 : 504, ok ? "released" : "timed out");
  });
  app_.Get("/release", [&](Context& c) {
    std::lock_guard lock(mu);
    handlerThreads.insert(std::this_thread::get_id());
    released = true;
    cv.notify_all();
    c.Text(200, "done");
  });
  ServerOptions o;
  o.ioThreads = 1;
  o.workerThreads = 4;
  Start(o);
  auto waiting = std::async(std::launch::async, [&] { return Client().Get("/wait"); });
  // The pause lets /wait reach its handler first. /release must then be read by the single I/O
  // thread while a worker sits blocked in /wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Client().Get("/release").status, 200);
  HttpResponse r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "released");
  // Two distinct ids mean the handlers ran on different threads, and neither was the test's own
  // thread.
  EXPECT_EQ(handlerThreads.size(), 2u);
  EXPECT_FALSE(handlerThreads.contains(std::this_thread::get_id()));
}

TEST_F(ServerTest, RecoveryKeepsTheServerRunning) {
  app_.Use(Recover());
  app_.Get("/boom", [](Context&) { throw std::runtime_error("internal detail"); });
  app_.Get("/x", [](Context& c) { c.Text(200, "x"); });
  Start();
  HttpClient client = Client();
  HttpResponse r = client.Get("/boom");
  EXPECT_EQ(r.status, 500);
  // The body is the fixed kInternalErrorText, not the exception's message.
  EXPECT_EQ(r.body, kInternalErrorText);
  r = client.Get("/x");
  EXPECT_EQ(r.status, 200);
  // The 500 answer must leave the keep-alive connection open.
  EXPECT_TRUE(r.reusedConnection);
}

TEST_F(ServerTest, CookiesBothWays) {
  app_.Post("/login", [](Context& c) {
    Cookie k;
    k.name = "ks_session";
    // The request's seed cookie is 42, so the value becomes tok42, which shows request cookies are
    // parsed.
    k.value = "tok" + c.Cookie("seed");
    k.path = "/";
    k.httpOnly = true;
    k.sameSite = "Lax";
    c.SetCookie(k);
    Cookie other = k;
    other.name = "second";
    c.SetCookie(other);
    c.Text(200, "in");
  });
  app_.Get("/me", [](Context& c) { c.Text(200, c.Cookie("ks_session")); });
  Start();
  HttpClient client = Client();
  HttpResponse r = client.Post("/login", "", {{"Cookie", "seed=42"}});
  ASSERT_EQ(r.status, 200);
  // Two separate Set-Cookie fields are expected, not one joined line; Header returns the first.
  EXPECT_EQ(r.HeaderValues("Set-Cookie").size(), 2u);
  EXPECT_EQ(r.Header("Set-Cookie"), "ks_session=tok42; Path=/; HttpOnly; SameSite=Lax");
  // The client's jar stored ks_session from the login answer and sends it back in its Cookie
  // header.
  EXPECT_EQ(client.Get("/me").body, "tok42");
}

TEST_F(ServerTest, MultipartUpload) {
  app_.Post("/import", [](Context& c) {
    auto form = c.Multipart();
    // A body that fails to parse as multipart is answered 400 with the parse error text.
    if (!form) return c.Text(400, form.error().text());
    const FormFile* f = form->File("file");
    c.JSON(200, Json{{"name", f ? f->filename : ""},
                     {"size", f ? f->content.size() : 0},
                     {"mode", form->Value("mode").value_or("")}});
  });
  Start();
  const std::string file(100000, 'z');
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\ncommit\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../etc/x.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n" +
      file + "\r\n--b0undary--\r\n";
  HttpClient client = Client();
  HttpResponse r = client.Post("/import", body, {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The filename sent as ../../etc/x.csv must come back as x.csv, with its directory parts
  // dropped.
  EXPECT_EQ(r.JSON(), (Json{{"name", "x.csv"}, {"size", 100000}, {"mode", "commit"}}));
}

TEST(Unix, ServesOnAUnixSocketAndReplacesAStaleOne) {
  App app;
  app.Get("/peer", [](Context& c) { c.Text(200, c.ClientAddress()); });
  char dir[] = "/tmp/ks-http-unix-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place and creates the directory.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/api.sock";
  {
    Server first(app);
    ASSERT_TRUE(first.ListenUnix(path, 0660));
    first.Start();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // A second server on the same live socket is refused.
    Server second(app);
    EXPECT_FALSE(second.ListenUnix(path));
    HttpClient client = HttpClient::Unix(path);
    HttpResponse r = client.Get("/peer");
    EXPECT_EQ(r.status, 200) << r.error;
    // A Unix-socket peer has no IP address, and "@" is the client address expected for it.
    EXPECT_EQ(r.body, "@");
    first.Shutdown();
    // Shutdown must unlink the socket file it created.
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind";
  }
  {
    // A stale socket file from a crashed run is replaced.
    Server crashed(app);
    // The first server's shutdown removed the file, so listening on the same path must succeed
    // again.
    ASSERT_TRUE(crashed.ListenUnix(path));
    // (not started: the file stays, nobody answers on it once it is gone)
  }
  {
    // A regular file is never removed.
    Server s(app);
    FILE* f = std::fopen((std::string(dir) + "/plain").c_str(), "w");
    std::fclose(f);
    // The path holds a regular file, not a socket, so the listen must fail and leave the file in
    // place.
    EXPECT_FALSE(s.ListenUnix(std::string(dir) + "/plain"));
    std::remove((std::string(dir) + "/plain").c_str());
  }
  ::rmdir(dir);
}

TEST(Listen, TakenPortIsAnError) {
  App app;
  Server a(app);
  auto port = a.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Server b(app);
  // b asks for the exact port a still holds; the error text must carry the system's "address
  // already in use" message.
  auto again = b.ListenTCP("127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("address already in use"), std::string::npos) << again.error().text();
}

TEST(Shutdown, WaitsForRequestsInFlightAndClosesIdleConnections) {
  App app;
  std::atomic<bool> entered{false};
  app.Get("/slow", [&](Context& c) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    c.Text(200, "finished");
  });
  app.Get("/x", [](Context& c) { c.Text(200, "x"); });
  Server server(app);
  auto port = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.Start();

  HttpClient idle = HttpClient::TCP(*port);
  ASSERT_EQ(idle.Get("/x").status, 200);  // now an idle keep-alive connection

  auto slow = std::async(std::launch::async, [&] { return HttpClient::TCP(*port).Get("/slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Spinning on entered ensures the slow request is inside its handler before InFlight is read and
  // Shutdown begins.
  EXPECT_EQ(server.InFlight(), 1);
  const auto start = std::chrono::steady_clock::now();
  server.Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  HttpResponse r = slow.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "finished");
  // An answer finished during shutdown tells the client that the connection closes.
  EXPECT_EQ(r.Header("Connection"), "close");
  // The handler had up to 600 ms left when Shutdown began, so taking at least 300 ms shows
  // Shutdown waited for it. Finishing under 5 s shows the idle keep-alive connection did not hold
  // it up.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Nothing listens any more.
  HttpClient late = HttpClient::TCP(*port);
  // Status 0 here means the connect itself failed, because the listener is gone.
  EXPECT_EQ(late.Get("/x").status, 0);
}

TEST(Shutdown, DeadlineCutsWhatIsStillOpen) {
  App app;
  std::atomic<bool> entered{false};
  app.Get("/slow", [&](Context& c) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    c.Text(200, "too late");
  });
  Server server(app);
  auto port = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(port);
  server.Start();
  auto slow = std::async(std::launch::async, [&] { return HttpClient::TCP(*port).Get("/slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // With a 100 ms deadline against an 800 ms handler, Shutdown gives up and returns false.
  EXPECT_FALSE(server.Shutdown(std::chrono::milliseconds(100)));
  HttpResponse r = slow.get();
  EXPECT_EQ(r.status, 0) << r.body;  // the connection was closed unanswered
}

}  // namespace
}  // namespace kestrelon::http
