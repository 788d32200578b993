/*
 * Implements the test HTTP client: Do builds an HTTP/1.1 request, Exchange writes it and parses
 * one answer off the socket, and Remember folds Set-Cookie values into the jar. Calls share one
 * socket (fd_) and pending_, the bytes read past the last answer, so consecutive requests ride one
 * keep-alive connection; Close drops both together. Raw skips request building and always uses a
 * connection of its own. Socket and parse failures are reported in error, and status stays 0 when
 * no status line could be read.
 */
#include "http/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace kestrelon::testing {

namespace {

// Applied as both receive and send timeouts in Connect, so a silent server makes a call fail after
// 30 s instead of hanging the test.
constexpr int kTimeoutSeconds = 30;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would kill the test process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Also strips a trailing '\r', because header lines are split on '\n' alone and keep the '\r' of
// their CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Linear scan in arrival order, so a repeated header yields its first value.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

// A body that does not parse yields a discarded value, which compares unequal to any expected
// Json.
Json HttpResponse::JSON() const {
  auto j = ParseJson(body);
  return j ? *j : Json(Json::value_t::discarded);
}

std::string HttpResponse::ErrorText() const {
  Json j = JSON();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return "";
}

// The host must be a dotted IPv4 address, since Connect hands it to inet_pton rather than to a
// resolver.
HttpClient HttpClient::TCP(uint16_t port, std::string host) {
  HttpClient c;
  c.host_ = std::move(host);
  c.port_ = port;
  return c;
}

// The host "localhost" is used only for the Host header, which Do sends without a port for Unix
// sockets.
HttpClient HttpClient::Unix(std::string path) {
  HttpClient c;
  c.unix_ = true;
  c.path_ = std::move(path);
  c.host_ = "localhost";
  return c;
}

// Members start from their defaults (fd_ is -1), so the Close inside the assignment has nothing to
// close.
HttpClient::HttpClient(HttpClient&& o) noexcept { *this = std::move(o); }

// Closes this client's own socket first, then takes over the other's. Setting o.fd_ to -1 keeps
// the moved-from destructor from closing the taken socket, and pending_ moves with it because
// those bytes belong to that connection.
HttpClient& HttpClient::operator=(HttpClient&& o) noexcept {
  if (this != &o) {
    Close();
    cookies = std::move(o.cookies);
    useCookieJar = o.useCookieJar;
    unix_ = o.unix_;
    host_ = std::move(o.host_);
    port_ = o.port_;
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    connections_ = o.connections_;
    pending_ = std::move(o.pending_);
    o.fd_ = -1;
  }
  return *this;
}

HttpClient::~HttpClient() { Close(); }

// pending_ is cleared together with the socket because bytes left over from one connection must
// never be parsed as an answer on the next.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// Always drops any current connection first. The Unix path is copied with snprintf, so it is
// truncated to fit sun_path. connections_ counts only successful connects.
bool HttpClient::Connect(std::string* error) {
  Close();
  int fd = ::socket(unix_ ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (unix_) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    // TCP_NODELAY sends small requests at once instead of letting Nagle's algorithm hold them
    // back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  ++connections_;
  return true;
}

HttpResponse HttpClient::Do(std::string_view method, std::string_view target, std::string_view body,
                            const HeaderList& headers) {
  auto has = [&](std::string_view name) {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return true;
    return false;
  };
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!has("Host")) req += "Host: " + host_ + (unix_ ? "" : ":" + std::to_string(port_)) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  const bool wantsLength = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (wantsLength && !has("Content-Length") && !has("Transfer-Encoding")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (useCookieJar && !cookies.empty() && !has("Cookie")) {
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    req += "Cookie: " + jar + "\r\n";
  }
  req += "\r\n";
  req.append(body);

  const bool head = method == "HEAD";
  // A kept-alive connection the server has closed meanwhile fails on first
  // use; one retry on a fresh connection covers that.
  const bool hadConnection = fd_ >= 0;
  HttpResponse r = Exchange(req, head);
  if (r.status == 0 && hadConnection && r.body.empty()) {
    Close();
    r = Exchange(req, head);
    r.reusedConnection = false;
  }
  // Runs on every answer, failed ones included; an answer without Set-Cookie leaves the jar
  // unchanged.
  Remember(r);
  return r;
}

// headers is taken by value, so appending Content-Type leaves the caller's list unchanged.
HttpResponse HttpClient::PostJSON(std::string_view target, const Json& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Do("POST", target, body.dump(), headers);
}

HttpResponse HttpClient::PutJSON(std::string_view target, const Json& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Do("PUT", target, body.dump(), headers);
}

// Closing before keeps stale pending_ bytes and an old connection out of the exchange; closing
// after makes the next Do reconnect. Each Raw call therefore adds one to connections().
HttpResponse HttpClient::Raw(std::string_view bytes, bool headRequest) {
  Close();
  HttpResponse r = Exchange(std::string(bytes), headRequest);
  Close();
  return r;
}

// Reads from pending_ first, so bytes already buffered past the previous answer are parsed before
// the socket is read again. Bodies are framed by chunked encoding, by Content-Length, or by the
// server closing the connection.
HttpResponse HttpClient::Exchange(const std::string& bytes, bool headRequest) {
  HttpResponse r;
  r.reusedConnection = fd_ >= 0;
  if (fd_ < 0 && !Connect(&r.error)) return r;
  if (!WriteAll(fd_, bytes)) {
    // The server may have answered and closed before reading everything
    // (413): read what it sent.
  }
  std::string& buf = pending_;
  // One recv of at most 64 KiB per call; returns false on EOF, on error, or when the 30 s receive
  // timeout expires.
  auto fill = [&]() -> bool {
    char tmp[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  };
  size_t headEnd;
  // Keeps reading until the blank line that ends the header block.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      r.error = "connection closed before the answer's header";
      Close();
      return r;
    }
  }
  std::string_view head(buf.data(), headEnd);
  auto lines = Split(head, '\n');
  // "HTTP/1.1 200 OK"
  const std::string& statusLine = lines[0];
  // "HTTP/1.1 200" is exactly 12 characters, and atoi starts at offset 9, just past "HTTP/1.1 ",
  // where the three-digit code begins.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) {
    r.error = "malformed status line: " + statusLine;
    Close();
    return r;
  }
  r.status = std::atoi(statusLine.c_str() + 9);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(Trim(l.substr(0, colon))), std::string(Trim(l.substr(colon + 1))));
  }
  // The extra 4 drops the "\r\n\r\n" separator, leaving buf at the first body byte.
  buf.erase(0, headEnd + 4);

  const bool close = EqualFold(r.Header("Connection"), "close");
  // Answers to HEAD, 1xx, 204 and 304 carry no body, so reading one would block or swallow the
  // next answer.
  const bool noBody = headRequest || r.status < 200 || r.status == 204 || r.status == 304;
  if (!noBody) {
    // Each chunk is a hex size line, the data, then CRLF. For "5\r\nhello\r\n", eol is 1 and size
    // is 5, so 1+2+5+2 = 10 bytes must be buffered before the data is appended and the chunk
    // erased. The final "0\r\n\r\n" needs 5 bytes and ends the loop.
    if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!fill()) return r.error = "truncated chunk", Close(), r;
        size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
        while (buf.size() < eol + 2 + size + 2)
          if (!fill()) return r.error = "truncated chunk", Close(), r;
        r.body.append(buf, eol + 2, size);
        buf.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
      // Only n bytes are taken; anything read beyond them stays in pending_ for the next answer on
      // this connection.
      const size_t n = std::strtoul(cl.c_str(), nullptr, 10);
      while (buf.size() < n)
        if (!fill()) return r.error = "truncated body", Close(), r;
      r.body = buf.substr(0, n);
      buf.erase(0, n);
    } else {
      // With neither framing, the body ends only when the server closes, so the connection cannot
      // be reused afterwards.
      while (fill()) {
      }
      r.body = std::move(buf);
      buf.clear();
      Close();
    }
  }
  // Honours Connection: close, so the next Do opens a fresh connection instead of writing to a
  // dead one.
  if (close) Close();
  return r;
}

// Keeps only the name=value pair before the first ';' and ignores the attributes:
// "ks_session=tok42; Path=/" stores ks_session as tok42. An empty value removes the cookie from
// the jar.
void HttpClient::Remember(const HttpResponse& r) {
  if (!useCookieJar) return;
  for (const auto& sc : r.HeaderValues("Set-Cookie")) {
    std::string_view first = std::string_view(sc).substr(0, sc.find(';'));
    size_t eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(first.substr(0, eq)));
    std::string value(Trim(first.substr(eq + 1)));
    if (value.empty()) {
      cookies.erase(name);
    } else {
      cookies[name] = value;
    }
  }
}

}  // namespace kestrelon::testing
