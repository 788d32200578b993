// The Beast/Asio side of the HTTP layer. Nothing of Boost leaves this file.
#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "log/log.h"

namespace kestrelon::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

namespace {

constexpr std::chrono::seconds kLingerTime{2};

// "address already in use", as the system's error texts read in messages.
std::string Reason(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] += 32;
  return m;
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

// Field names and values reach the wire as given, so line breaks are removed
// to keep a value from starting a header of its own.
std::string StripLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

std::string PeerAddress(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string PeerAddress(const unix_proto::socket&) { return "@"; }

// The key under which a peer's connections are counted: the IPv4 address, or
// the /64 network of an IPv6 address (one host is commonly given a whole
// /64). Empty for Unix-domain peers, which only the total cap limits.
std::string ShareKey(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string ShareKey(const unix_proto::socket&) { return ""; }

// Descriptors kept free for the rest of the process: the database pool, the
// journal and export files, the listeners.
constexpr rlim_t kReservedDescriptors = 128;

int EffectiveCap(int wanted) {
  wanted = std::max(1, wanted);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = rl.rlim_cur > kReservedDescriptors + 16 ? rl.rlim_cur - kReservedDescriptors : 16;
  return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(wanted), room));
}

// A refused connection is logged at most this often.
constexpr std::chrono::seconds kRefusalLogInterval{60};

// Connections admitted beyond the cap while the ones evicted for them close.
constexpr int kEvictionSlack = 16;

}  // namespace

class SessionBase {
 public:
  explicit SessionBase(std::string shareKey) : shareKey_(std::move(shareKey)) {}
  virtual ~SessionBase() = default;
  // Closes the connection when it is waiting for a new request (or always).
  virtual void CloseIfIdle(bool always = false) = 0;
  // Closes the connection if it is still waiting for a request's header.
  virtual void Evict() = 0;
  const std::string& shareKey() const { return shareKey_; }

  // Since when (steady clock ticks) the connection has waited for a
  // request's header; -1 while a request is read, handled or answered.
  std::atomic<int64_t> waitingSince{-1};

 protected:
  const std::string shareKey_;
};

class ListenerBase {
 public:
  virtual ~ListenerBase() = default;
  virtual void Accept() = 0;
  virtual void Close() = 0;
};

struct Server::Impl {
  Impl(const App& a, ServerOptions o)
      : app(a),
        opts(o),
        cap(EffectiveCap(o.maxConnections)),
        ioc(std::max(1, o.ioThreads)),
        workers(static_cast<size_t>(std::max(1, o.workerThreads))) {}

  const App& app;
  ServerOptions opts;
  const int cap;
  asio::io_context ioc;
  asio::thread_pool workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::vector<std::shared_ptr<ListenerBase>> listeners;
  std::vector<std::string> unixPaths;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  // Open connections: admitted and not yet gone, in total and per share key.
  int open = 0;
  std::unordered_map<std::string, int> openByKey;
  int refusedSinceLog = 0;
  std::chrono::steady_clock::time_point lastRefusalLog{};
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> inFlight{0};

  // Counts a new connection in, or refuses it. A peer over its share is
  // refused. At the total cap a connection still waiting for a request's
  // header is closed to make room (the longest waiting one of the peer with
  // the most connections), so that slow clients from many addresses cannot
  // lock everyone else out; the newcomer is refused only when every
  // connection is busy with a request. Returns the connection to close.
  bool Admit(const std::string& key, std::shared_ptr<SessionBase>& evict) {
    std::vector<std::shared_ptr<SessionBase>> seen;  // released after the lock
    std::lock_guard lock(mu);
    bool full = !key.empty() && openByKey[key] >= std::max(1, opts.maxConnectionsPerAddress);
    if (!full && open >= cap) {
      evict = PickWaiting(seen);
      full = !evict || open >= cap + kEvictionSlack;
      if (full) evict.reset();
    }
    if (full) {
      if (!key.empty() && openByKey[key] == 0) openByKey.erase(key);
      ++refusedSinceLog;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastRefusalLog >= kRefusalLogInterval) {
        log::Warn()
            .Int("open", open)
            .Int("refused", refusedSinceLog)
            .Str("ip", key.empty() ? "@" : key)
            .Msg("connection limit reached: new connections closed");
        lastRefusalLog = now;
        refusedSinceLog = 0;
      }
      return false;
    }
    ++open;
    if (!key.empty()) ++openByKey[key];
    return true;
  }

  // Under mu: the waiting connection to give up first.
  std::shared_ptr<SessionBase> PickWaiting(std::vector<std::shared_ptr<SessionBase>>& seen) {
    std::shared_ptr<SessionBase> best;
    int bestCount = -1;
    int64_t bestSince = 0;
    for (auto& [ptr, weak] : sessions) {
      auto s = weak.lock();
      if (!s) continue;
      const int64_t since = s->waitingSince.load();
      if (since < 0) continue;
      auto it = openByKey.find(s->shareKey());
      const int count = it == openByKey.end() ? 0 : it->second;
      if (count > bestCount || (count == bestCount && since < bestSince)) {
        best = s;
        bestCount = count;
        bestSince = since;
      }
      seen.push_back(std::move(s));
    }
    return best;
  }

  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void Unregister(SessionBase* s, const std::string& key) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    --open;
    if (!key.empty()) {
      auto it = openByKey.find(key);
      if (it != openByKey.end() && --it->second <= 0) openByKey.erase(it);
    }
    cv.notify_all();
  }
};

namespace {

template <class Protocol>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Protocol>> {
 public:
  using Socket = typename Protocol::socket;
  using Stream = beast::basic_stream<Protocol>;

  Session(Server::Impl& impl, Socket&& socket, std::string peer, std::string shareKey)
      : SessionBase(std::move(shareKey)),
        impl_(impl),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        opened_(std::chrono::steady_clock::now()) {}
  ~Session() override { impl_.Unregister(this, shareKey_); }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->ReadHeader(); });
  }

  void CloseIfIdle(bool always) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), always] {
      if (self->idle_ || always) {
        beast::error_code ec;
        self->stream_.socket().close(ec);
      }
    });
  }

  void Evict() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->waitingSince.load() >= 0) {
        beast::error_code ec;
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  // Waits for the first byte of the next request (the connection is idle
  // meanwhile), then reads the header under its own, shorter deadline.
  void ReadHeader() {
    if (impl_.stopping) return Close();
    parser_.emplace();
    parser_->body_limit(impl_.app.options().bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(impl_.opts.headerLimit));
    const auto now = std::chrono::steady_clock::now();
    waitingSince = now.time_since_epoch().count();
    if (buffer_.size() > 0) return ReadHeaderRest(now + impl_.opts.headerTimeout);  // pipelined
    // The first request of a connection has the header deadline from the
    // start, so an opened but silent connection is not kept either.
    const bool first = !served_;
    idle_ = true;
    stream_.expires_at(first ? opened_ + impl_.opts.headerTimeout : now + impl_.opts.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = this->shared_from_this(), first](beast::error_code ec, size_t n) {
                              self->idle_ = false;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              const auto from = first ? self->opened_ : std::chrono::steady_clock::now();
                              self->ReadHeaderRest(from + self->impl_.opts.headerTimeout);
                            });
  }

  void ReadHeaderRest(std::chrono::steady_clock::time_point deadline) {
    stream_.expires_at(deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->OnReadError(ec);
                               self->OnHeader();
                             });
  }

  void OnHeader() {
    served_ = true;
    waitingSince = -1;
    auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(SV(msg.method_string()));
    req_.target = std::string(SV(msg.target()));
    const bool targetOK = req_.ParseTarget();
    for (const auto& f : msg) req_.headers.Add(SV(f.name_string()), SV(f.value()));
    req_.ParseCookies();
    req_.clientAddress = peer_;
    if (!targetOK) return AnswerAndClose(400);
    // Now that the route is known: a body beyond what it may receive is
    // refused before a byte of it is read.
    const size_t limit = impl_.app.BodyLimit(req_);
    if (auto length = parser_->content_length(); length && *length > limit) return AnswerAndClose(413);
    parser_->body_limit(limit);  // bounds a chunked body as it arrives
    if (beast::iequals(msg[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(impl_.opts.bodyTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    stream_.expires_after(impl_.opts.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) return AnswerAndClose(413);
    if (ec == bhttp::error::header_limit) return AnswerAndClose(431);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || !IsParseError(ec)) {
      return Close();
    }
    AnswerAndClose(400);
  }

  // Answers a request refused before any handler, then closes.
  void AnswerAndClose(int status) {
    Response res;
    res.status = status;
    res.body = std::string(StatusText(status));
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.headers.Set("Server", impl_.app.options().serverHeader);
    res.closeConnection = true;
    version_ = 11;
    head_ = false;
    keepAlive_ = false;
    linger_ = true;
    ++impl_.inFlight;
    Write(std::move(res));
  }

  void Dispatch() {
    stream_.expires_never();
    auto msg = parser_->release();
    Request r = std::move(req_);
    r.body = std::move(msg.body());
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    ++impl_.inFlight;
    asio::post(impl_.workers, [self = this->shared_from_this(), r = std::move(r)]() mutable {
      Response res;
      self->impl_.app.Handle(r, res);
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(Response res) {
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.all()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
      msg->insert(StripLineBreaks(name), StripLineBreaks(value));
    }
    for (const auto& c : res.cookies) msg->insert(bhttp::field::set_cookie, StripLineBreaks(c.Format()));
    if (!res.headers.Has("Date")) msg->set(bhttp::field::date, HTTPDate(SystemNow()));
    const bool close = !keepAlive_ || res.closeConnection || impl_.stopping;
    const bool noBody = res.status < 200 || res.status == 204 || res.status == 304;
    if (noBody) res.body.clear();
    if (head_) {
      if (!noBody) msg->content_length(res.body.size());
    } else {
      msg->body() = std::move(res.body);
      msg->prepare_payload();
    }
    msg->keep_alive(!close);
    stream_.expires_after(impl_.opts.idleTimeout);
    bhttp::async_write(stream_, *msg, [self = this->shared_from_this(), msg, close](beast::error_code ec, size_t) {
      self->stream_.expires_never();
      --self->impl_.inFlight;
      if (ec) return self->Close();
      if (close) return self->linger_ ? self->Linger() : self->Close();
      self->ReadHeader();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // After refusing a request whose body was not read, stop sending and drain
  // what the client still sends for a short while, so that closing does not
  // reset the connection before the client has read the answer.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_send, ec);
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerTime;
    Drain();
  }

  void Drain() {
    auto left = lingerUntil_ - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return Close();
    stream_.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  // Bytes asked for while waiting for a request's first byte.
  static constexpr size_t kFirstRead = 4096;

  Server::Impl& impl_;
  Stream stream_;
  std::string peer_;
  std::chrono::steady_clock::time_point opened_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;          // the request being read: its head, then its body
  bool served_ = false;  // a request header has been read on this connection
  bool idle_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool linger_ = false;
  unsigned version_ = 11;
  std::chrono::steady_clock::time_point lingerUntil_;
};

template <class Protocol>
class Listener : public ListenerBase, public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;

  Listener(Server::Impl& impl, Acceptor&& acceptor)
      : impl_(impl), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void Accept() override {
    acceptor_.async_accept(asio::make_strand(impl_.ioc), [self = this->shared_from_this()](
                                                             beast::error_code ec, typename Protocol::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        // Out of descriptors or a transient failure: try again shortly.
        log::Warn().ErrText(Reason(ec)).Msg("accept failed");
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self](beast::error_code wec) {
          if (!wec) self->Accept();
        });
        return;
      }
      std::string key = ShareKey(socket);
      std::shared_ptr<SessionBase> evict;
      const bool admitted = self->impl_.Admit(key, evict);
      if (evict) evict->Evict();
      if (!admitted) {
        // Refused: closed at once, before a byte is read; the connections
        // already open are not touched.
        beast::error_code cec;
        socket.close(cec);
        self->Accept();
        return;
      }
      std::string peer = PeerAddress(socket);
      auto s = std::make_shared<Session<Protocol>>(self->impl_, std::move(socket), std::move(peer), std::move(key));
      self->impl_.Register(s);
      s->Run();
      self->Accept();
    });
  }

  void Close() override {
    asio::dispatch(acceptor_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }

 private:
  Server::Impl& impl_;
  Acceptor acceptor_;
  asio::steady_timer retry_;
};

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Server::Server(const App& app, ServerOptions opts) : impl_(std::make_unique<Impl>(app, opts)) {}

Server::~Server() { Shutdown(); }

Result<uint16_t> Server::ListenTCP(const std::string& host, uint16_t port) {
  const std::string where = "listen tcp " + HostPort(host, port) + ": ";
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return PlainError(where + "invalid address");
    candidates = {tcp::endpoint(addr, port)};
  }
  beast::error_code ec;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(asio::make_strand(impl_->ioc));
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 here: fall back to IPv4
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) return PlainError(where + "bind: " + Reason(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return PlainError(where + "listen: " + Reason(ec));
    const uint16_t bound = acceptor.local_endpoint().port();
    impl_->listeners.push_back(std::make_shared<Listener<tcp>>(*impl_, std::move(acceptor)));
    return bound;
  }
  return PlainError(where + "socket: " + Reason(ec));
}

Status Server::ListenUnix(const std::string& path, std::optional<unsigned> mode) {
  const std::string where = "listen unix " + path + ": ";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return PlainError(where + "file exists and is not a socket");
    // A socket nobody answers on is left over from an earlier run.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool live = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (live) return PlainError(where + "bind: address already in use");
    ::unlink(path.c_str());
  }
  beast::error_code ec;
  unix_proto::acceptor acceptor(asio::make_strand(impl_->ioc));
  acceptor.open(unix_proto(), ec);
  if (ec) return PlainError(where + "socket: " + Reason(ec));
  acceptor.bind(unix_proto::endpoint(path), ec);
  if (ec) return PlainError(where + "bind: " + Reason(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return PlainError(where + "listen: " + Reason(ec));
  if (mode && ::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0) {
    return PlainError(where + "chmod: " + std::strerror(errno));
  }
  impl_->listeners.push_back(std::make_shared<Listener<unix_proto>>(*impl_, std::move(acceptor)));
  impl_->unixPaths.push_back(path);
  return {};
}

void Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  impl_->work.emplace(impl_->ioc.get_executor());
  for (auto& l : impl_->listeners) l->Accept();
  for (int i = 0; i < std::max(1, impl_->opts.ioThreads); ++i) {
    impl_->ioThreads.emplace_back([this] { impl_->ioc.run(); });
  }
}

void Server::Shutdown() { Shutdown(std::chrono::milliseconds::max()); }

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return true;
    impl_->stopped = true;
  }
  impl_->stopping = true;
  for (auto& l : impl_->listeners) l->Close();
  bool graceful = true;
  if (!impl_->ioThreads.empty()) {
    auto closeSessions = [this](bool always) {
      std::vector<std::shared_ptr<SessionBase>> live;
      {
        std::lock_guard lock(impl_->mu);
        for (auto& [ptr, weak] : impl_->sessions)
          if (auto s = weak.lock()) live.push_back(std::move(s));
      }
      for (auto& s : live) s->CloseIfIdle(always);
      // live is released here, outside the lock a session's destructor takes.
    };
    closeSessions(false);
    std::unique_lock lock(impl_->mu);
    auto drained = [this] { return impl_->sessions.empty(); };
    if (deadline == std::chrono::milliseconds::max()) {
      impl_->cv.wait(lock, drained);
    } else if (!impl_->cv.wait_for(lock, deadline, drained)) {
      graceful = false;
      lock.unlock();
      closeSessions(true);
      lock.lock();
      impl_->cv.wait(lock, drained);
    }
  }
  // With the listeners closed and every connection gone, the I/O threads run
  // out of work and return.
  impl_->work.reset();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
  impl_->workers.join();
  impl_->listeners.clear();
  for (const auto& p : impl_->unixPaths) ::unlink(p.c_str());
  return graceful;
}

int Server::InFlight() const { return impl_->inFlight.load(); }

int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

int Server::ConnectionCap() const { return impl_->cap; }

}  // namespace kestrelon::http
