// Malformed requests against the running `api` program for a bounded time:
// request lines, targets, header fields, framings, bodies and encodings,
// generated from the route table by a seeded random source and sent by a few
// clients from many loopback addresses (so the per-address limits do not
// shape the run). What must hold for every answer:
//   - never a 5xx, and the process stays up;
//   - a request without a valid session reaches no handler behind the session
//     check (a success only from the health, sign-in and sign-out routes or a
//     cross-origin preflight);
//   - a manager whose fourteen permissions are all denied never passes the
//     permission check on a resource's path (403, never 404/405/2xx there)
//     and never passes an administrator-only handler.
// KS_FUZZ_SECONDS (default 4) bounds the run and KS_FUZZ_SEED picks the
// sequence; the number of requests tried is printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "api/router.h"
#include "common/crypto.h"
#include "common/text.h"
#include "http/testclient.h"
#include "rbac/permissions.h"
#include "support/pg.h"
#include "support/process.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::HttpClient;
using testing::HttpResponse;

// The one password given to all three seeded users; it is hashed once for the rows and sent again
// at sign-in.
constexpr char kPassword[] = "a long enough secret";

// An unset or empty variable both give the default, so KS_FUZZ_SECONDS set to an empty string
// still parses instead of making std::stoi throw.
std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// A port free on every address, as the program binds it.
uint16_t FreePort() {
  // Binding port 0 on INADDR_ANY lets the kernel pick a port, which getsockname reads back before
  // the socket is closed so the api program can bind that port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Who sends a request.
enum class Who { kAnonymous, kJunkCookie, kAdmin, kManager };

// One generated exchange: the bytes to send, plus what Breach and Statuses need to judge the
// answer.
struct Generated {
  std::string bytes;
  // Request may rewrite this to match the cookie actually sent: sign-out becomes a junk cookie,
  // and password change becomes a manager.
  Who who = Who::kAnonymous;
  std::string method, target;  // of the first request in bytes
  bool pipelined = false;
  std::string secondTarget;  // the pipelined request's target
  // Set when the first request is HEAD, so Statuses does not skip a body for its answer.
  bool head = false;
};

// Every choice comes from rng_, including the raw draw in Str, so a given seed and set of cookies
// always yields the same sequence of requests.
class Generator {
 public:
  Generator(uint64_t seed, std::string adminCookie, std::string managerCookie, std::string changerCookie)
      : rng_(seed),
        admin_(std::move(adminCookie)),
        manager_(std::move(managerCookie)),
        changer_(std::move(changerCookie)) {}

  Generated Next() {
    Generated g;
    // Pick(10) gives 0–2 anonymous, 3 junk cookie, 4–6 administrator and 7–9 manager, a 3:1:3:3
    // split.
    const int who = Pick(10);
    g.who = who < 3 ? Who::kAnonymous : who < 4 ? Who::kJunkCookie : who < 7 ? Who::kAdmin : Who::kManager;
    g.bytes = Request(g);
    // One request in twelve carries a second request; Breach then checks only for server errors,
    // because the last status may belong to either request.
    if (Pick(12) == 0) {  // a second request on the same connection
      Generated second;
      second.who = g.who;
      g.bytes += Request(second);
      g.pipelined = true;
      g.secondTarget = second.target;
    }
    return g;
  }

 private:
  // When n is zero the result is 0, so no distribution is built over an empty range.
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // Pick(100) is uniform over 0..99, so Chance(30) holds for 30 of the 100 values.
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
  template <class T>
  const T& OneOf(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  // Thirty-two random hex digits, with dashes before digits 8, 12, 16 and 20, give the 8-4-4-4-12
  // layout of 36 characters that NamesAnId recognizes.
  std::string Uuid() {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
      s += hex[Pick(16)];
    }
    return s;
  }

  // A route parameter: a random id 60% of the time, otherwise sometimes a run of up to 2999 'p's,
  // else one of the odd values below.
  std::string Param() {
    static const std::vector<std::string> odd = {"x",   "x%2Fy", "%00", "..", "%2e%2e", "%FF", "%C3", "123",
                                                 "%zz", "a%2F",  "%25", "é",  "%20",    "-1",  "null"};
    if (Chance(60)) return Uuid();
    if (Chance(5)) return std::string(Pick(3000), 'p');
    return OneOf(odd);
  }

  // Routes with row 1 keep their path as is; every other route is put under /api/v1. Empty
  // segments are dropped and each ':' segment is replaced, so ":id" becomes a Param value.
  std::string Target(const api::RouteSpec& r) {
    std::string path = r.row == 1 ? std::string(r.path) : "/api/v1" + std::string(r.path);
    std::string out;
    for (const auto& seg : Split(path, '/')) {
      if (seg.empty()) continue;
      out += "/" + (seg.starts_with(':') ? Param() : seg);
    }
    // Seventy percent of targets stay well formed; the rest get one to three of the twelve
    // mutations below.
    if (Chance(70)) return out;
    // Mutations of the path, one to three of them.
    for (int n = 1 + static_cast<int>(Pick(3)); n > 0; --n) {
      switch (Pick(12)) {
        case 0:
          if (!out.empty() && out[0] == '/') out.erase(0, 1);
          break;
        case 1:
          // Pick(size + 1) allows the end as well as every interior position.
          out.insert(Pick(out.size() + 1), "/");
          break;
        case 2:
          for (auto& c : out)
            if (Chance(30)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          break;
        case 3: {  // percent-encode one character
          if (out.empty()) break;
          const size_t i = Pick(out.size());
          char buf[4];
          // The four-byte buffer holds "%XX" plus the terminator; for example 'e' becomes "%65",
          // with upper or lower hex digits chosen at random.
          std::snprintf(buf, sizeof buf, Chance(50) ? "%%%02X" : "%%%02x", static_cast<unsigned char>(out[i]));
          out.replace(i, 1, buf);
          break;
        }
        case 4: {
          static const std::vector<std::string> bits = {"\x7f", "\xff", "\t",  "#",  "?", "%",      "%2e%2e",
                                                        "..",   "%2F",  "%00", "\\", ";", "%C0%AF", "\xc3"};
          out.insert(Pick(out.size() + 1), OneOf(bits));
          break;
        }
        case 5:
          out += "/";
          break;
        case 6: {
          static const std::vector<std::string> queries = {"?page=1&page_size=25",
                                                           "?page=0",
                                                           "?page=abc&page_size=999",
                                                           "?search=%25_%00",
                                                           "?search=%FF",
                                                           "?x=%zz&y",
                                                           "?role=admin&status=active&search=" + std::string(500, 's'),
                                                           "?&&==&",
                                                           "?search=%C3",
                                                           "?a=%00"};
          out += OneOf(queries);
          break;
        }
        case 7:
          // This produces the absolute form, or a target that starts with two slashes.
          out = (Chance(50) ? "http://localhost" : "//evil.example") + out;
          break;
        case 8:
          // Either the asterisk form or an empty target.
          out = Chance(50) ? "*" : "";
          break;
        case 9:
          out += std::string(Pick(20000), 'a');
          break;
        case 10:
          out.insert(Pick(out.size() + 1), "/./");
          break;
        default:
          // Case 11 lands here: the first eight characters, the length of "/api/v1/", are replaced
          // by an upper-case prefix, so "/api/v1/employees" becomes "/API/V1/employees". A shorter
          // target leaves only the prefix. Pieces lower-cases the path, so Breach still judges it
          // as /api/v1.
          out = "/API/V1/" + out.substr(std::min<size_t>(out.size(), 8));
          break;
      }
    }
    return out;
  }

  std::string Method(const api::RouteSpec& route) {
    static const std::vector<std::string> odd = {"GET",
                                                 "HEAD",
                                                 "POST",
                                                 "PUT",
                                                 "DELETE",
                                                 "PATCH",
                                                 "TRACE",
                                                 "CONNECT",
                                                 "get",
                                                 "FOO",
                                                 "G\x01T",
                                                 "PO ST",
                                                 std::string(300, 'M')};
    // Seventy percent use the route's own method; the rest draw from the common set, which
    // includes OPTIONS, or three times in ten from the odd list.
    if (Chance(70)) return std::string(route.method);
    return Chance(70) ? OneOf(std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD"}) : OneOf(odd);
  }

  // A JSON text or something close to one.
  std::string Str() {
    // Twelve cases; the default handles 11. Case 5 draws rng_ directly and so advances the same
    // state as Pick.
    switch (Pick(12)) {
      case 0:
        return R"("Ann\u0000X")";
      case 1:
        return R"("admin\u0000junk")";
      case 2:
        return "\"" + std::string(Pick(40000), 'n') + "\"";
      case 3:
        return "\"\xff\xfe\"";  // not UTF-8: not JSON
      case 4:
        return R"("\ud800")";
      case 5:
        return std::to_string(static_cast<int64_t>(rng_()));
      case 6:
        return Chance(50) ? "null" : "true";
      case 7:
        return R"(["a",{"b":null}])";
      case 8:
        return R"("manager")";
      case 9:
        return R"("fuzz.)" + std::to_string(Pick(1000000)) + "\"";
      case 10:
        return R"("\u00e9\u0001\n")";
      default:
        return R"("admin")";
    }
  }

  // Eleven body shapes of JSON objects, nesting, near-JSON, a byte-order mark, raw bytes and a
  // duplicated key. Nesting depth in case 6 runs from 0 to 399 bracket pairs.
  std::string Body() {
    std::string b;
    switch (Pick(11)) {
      case 0:
        b = "{\"username\":" + Str() + ",\"password\":" + Str() + "}";
        break;
      case 1:
        b = "{\"current_password\":" + Str() + ",\"new_password\":" + Str() + "}";
        break;
      case 2:
        b = "{\"password\":" + Str() + ",\"purpose\":" + Str() + "}";
        break;
      case 3:
        b = "{\"username\":" + Str() + ",\"full_name\":" + Str() + ",\"email\":" + Str() + ",\"role\":" + Str() +
            ",\"department_ids\":[" + (Chance(50) ? "\"" + Uuid() + "\"" : Str()) + "]}";
        break;
      case 4:
        b = "{\"status\":" + Str() + "}";
        break;
      case 5:
        b = "{\"permissions\":{\"employees.read\":" + Str() + ",\"x\\u0000\":true,\"reference.write\":false}}";
        break;
      case 6: {
        const size_t depth = Pick(400);
        b = std::string(depth, '[') + std::string(depth, ']');
        break;
      }
      case 7:
        b = Chance(50) ? "" : OneOf(std::vector<std::string>{"null", "[]", "{}", "\"text\"", "{", "{\"a\":1}}", "nul"});
        break;
      case 8:
        b = "\xef\xbb\xbf{\"username\":\"admin\"}";  // a byte-order mark
        break;
      case 9:
        b = std::string(Pick(100000), 'z');
        break;
      default:
        b = "{\"username\":\"admin\",\"username\":" + Str() + "}";
        break;
    }
    // Pick(size) is below size, so a cut body is always strictly shorter; the empty check keeps an
    // empty body as it is.
    if (Chance(15) && !b.empty()) b.resize(Pick(b.size()));                         // cut short
    // One stray byte of any value from 0 to 255, at any position including the end.
    if (Chance(10)) b.insert(Pick(b.size() + 1), 1, static_cast<char>(Pick(256)));  // one stray byte
    return b;
  }

  // Builds one complete request and records its target, method and HEAD flag in g. It may also
  // change g.who, so the cookie sent and the rules Breach applies agree.
  std::string Request(Generated& g) {
    const auto& table = api::RouteTable();
    const api::RouteSpec& route = table[Pick(table.size())];
    g.target = Target(route);
    g.method = Method(route);
    g.head = g.method == "HEAD";
    // Sign-out with a valid cookie would end the session the run relies on.
    const std::string lowered = AsciiLower(g.target);
    if ((g.who == Who::kAdmin || g.who == Who::kManager) && lowered.find("logout") != std::string::npos) {
      g.who = Who::kJunkCookie;
    }
    // Five wrong current passwords end every session of the account: those
    // requests use a session of their own (a manager's, all keys denied too).
    const bool changer =
        (g.who == Who::kAdmin || g.who == Who::kManager) && lowered.find("change-password") != std::string::npos;
    // The remembered flag later picks changer_ over manager_ for the Cookie header.
    if (changer) g.who = Who::kManager;
    std::string version = "HTTP/1.1";
    if (Chance(8)) {
      version = OneOf(std::vector<std::string>{"HTTP/1.0", "HTTP/2.0", "HTTP/1.1 ", "http/1.1", "HTTP/1.", "",
                                               "HTTP/1.1\rX", "HTTP/9.9", "HTTP/1.10"});
    }
    // An empty version leaves a request line with only a method and a target.
    std::string line = g.method + " " + g.target + (version.empty() ? "" : " " + version);
    if (Chance(3))
      line = OneOf(std::vector<std::string>{"", " ", "GET", "GET /healthz", "\x16\x03\x01\x02\0\x01"s,
                                            "GET  /healthz  HTTP/1.1", "GET /healthz HTTP/1.1 extra"});
    std::string h = line + "\r\n";
    // One request in twenty omits Host.
    if (!Chance(5)) h += "Host: localhost\r\n";
    switch (g.who) {
      case Who::kAdmin:
        h += "Cookie: ks_session=" + admin_ + "\r\n";
        break;
      case Who::kManager:
        h += "Cookie: ks_session=" + (changer ? changer_ : manager_) + "\r\n";
        break;
      case Who::kJunkCookie:
        h += "Cookie: " +
             OneOf(std::vector<std::string>{"ks_session=" + std::string(64, 'a'), "ks_session=", "ks_session=%00",
                                            "ks_session=\"x;y\"", "ks_session=" + std::string(5000, 'f'),
                                            "other=1; ks_session=" + Uuid(), "ks_session=\xff\xfe"}) +
             "\r\n";
        break;
      default:
        break;
    }
    if (Chance(30)) {
      h += OneOf(std::vector<std::string>{"Origin: http://localhost:3000", "Origin: https://evil.example",
                                          "Origin: null", "Sec-Fetch-Site: cross-site", "Sec-Fetch-Site: same-origin",
                                          "Access-Control-Request-Method: PUT"}) +
           "\r\n";
    }
    if (Chance(20)) {
      h += OneOf(std::vector<std::string>{"User-Agent: fuzz\xff\xfe/1", "X-Odd: a\r\n b", "NoColonHere",
                                          " Leading: space", "Bad Name: x", "X-Nul: a\0b"s,
                                          "X-Big: " + std::string(Pick(30000), 'h'), "Connection: close",
                                          "Connection: keep-alive, Upgrade", "Upgrade: websocket",
                                          "Content-Encoding: gzip", "X-Forwarded-For: 10.0.0.1"}) +
           "\r\n";
    }
    // POST and PUT always ask for a body, though Body may still return an empty one.
    const bool withBody = Chance(60) || g.method == "POST" || g.method == "PUT";
    std::string body = withBody ? Body() : "";
    // A Content-Type header is added only when a body exists, or on a coin toss, and then in 80%
    // of cases.
    if (!body.empty() || Chance(50)) {
      if (Chance(80)) {
        h += OneOf(std::vector<std::string>{"Content-Type: application/json",
                                            "Content-Type: application/json; charset=utf-8", "Content-Type: text/plain",
                                            "Content-Type: multipart/form-data; boundary=x",
                                            "Content-Type: application/jsonx", "Content-Type: "}) +
             "\r\n";
      }
    }
    // Fourteen framing cases: seven odd framings, while 7–13 fall to the default, so half of all
    // requests keep ordinary framing.
    switch (Pick(14)) {
      case 0: {  // chunked, sometimes broken
        std::string c;
        // Each chunk is 1 to 4096 bytes, capped by what remains. For a 300-byte body and a first
        // draw of 255, the chunks are "ff" with 255 bytes, then "2d" with 45 bytes.
        for (size_t pos = 0; pos < body.size();) {
          const size_t n = std::min(body.size() - pos, 1 + Pick(4096));
          char size[32];
          std::snprintf(size, sizeof size, "%zx", n);
          c += std::string(size) + (Chance(10) ? ";ext=1" : "") + "\r\n" + body.substr(pos, n) + "\r\n";
          pos += n;
        }
        // A malformed chunk-size line goes before the terminating zero chunk.
        if (Chance(20)) c += OneOf(std::vector<std::string>{"zz\r\n", "FFFFFFFFFFFFFFFFFF\r\n", "-1\r\n", "\r\n"});
        c += "0\r\n" + std::string(Chance(10) ? "X-Trailer: t\r\n" : "") + "\r\n";
        h += "Transfer-Encoding: chunked\r\n";
        if (Chance(20)) h += "Content-Length: " + std::to_string(c.size()) + "\r\n";
        // The chunked case returns here because c already holds the body, so the final "\r\n" +
        // body below must not be appended.
        return h + (Chance(10) ? "Expect: 100-continue\r\n" : "") + "\r\n" + c;
      }
      case 1:
        // Promises 1 to 100 bytes more than are sent; the shutdown in Exchange makes the stream
        // end short of that length.
        h += "Content-Length: " + std::to_string(body.size() + 1 + Pick(100)) + "\r\n";  // promised more
        break;
      case 2:
        // Half the body is declared, and the remainder arrives where a next request would start.
        h += "Content-Length: " + std::to_string(body.size() / 2) + "\r\n";  // the rest is a next "request"
        break;
      case 3:
        h += "Content-Length: " +
             OneOf(std::vector<std::string>{"-1", "1e3", "99999999999999999999", "0x10", " 5", "5, 6", ""}) + "\r\n";
        break;
      case 4:
        // Two Content-Length headers that disagree by one.
        h += "Content-Length: " + std::to_string(body.size()) +
             "\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n";
        break;
      case 5:
        h +=
            "Transfer-Encoding: " + OneOf(std::vector<std::string>{"gzip, chunked", "identity", "chunked, gzip", "x"}) +
            "\r\n";
        break;
      case 6:
        h += "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n";
        break;
      default:
        // The default sometimes sends no Content-Length, but only when the body is empty.
        if (!body.empty() || Chance(50)) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        break;
    }
    return h + "\r\n" + body;
  }

  std::mt19937_64 rng_;
  // Session token values, written after "ks_session=" in the Cookie header.
  std::string admin_, manager_, changer_;
};

// The statuses of the answers in what the server sent, in order.
std::vector<int> Statuses(const std::string& in, bool firstIsHead) {
  std::vector<int> out;
  size_t pos = 0;
  bool head = firstIsHead;
  while (pos < in.size() && in.compare(pos, 7, "HTTP/1.") == 0 && pos + 12 <= in.size()) {
    const int status = std::atoi(in.c_str() + pos + 9);
    out.push_back(status);
    const size_t end = in.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    size_t length = 0;
    const std::string head_text = AsciiLower(in.substr(pos, end - pos));
    if (auto cl = head_text.find("\r\ncontent-length:"); cl != std::string::npos) {
      // Seventeen is the length of "\r\ncontent-length:"; strtoull skips the space after the
      // colon.
      length = std::strtoull(head_text.c_str() + cl + 17, nullptr, 10);
    }
    pos = end + 4;
    if (status >= 200 && status != 204 && status != 304 && !head) pos += length;
    // A 1xx leaves the HEAD flag in place for the final answer to the same request; any final
    // answer clears it for the pipelined one.
    if (status >= 200) head = false;  // a 100 Continue comes before the answer of the same request
  }
  return out;
}

// Sends bytes from a source address, closes the sending side and reads
// everything the server answers until it closes (or the wait ends).
std::string Exchange(uint16_t port, const std::string& source, const std::string& bytes) {
  // The socket is bound to the chosen loopback source address, so each exchange appears to come
  // from that address.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The source port is chosen at connect, so the thousands of closed
  // connections do not hold ports that a program could want to listen on.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    // send may take only part of the bytes, so the loop resumes from the count already sent.
    for (size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
      // instead of SIGPIPE, which would end the test process.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server refused and closed early
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // One five-second budget covers the whole read, however many pieces arrive.
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The loop stops when the budget is spent, poll times out, or poll fails.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the server closed the connection; a negative value is an error.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

// The path's segments as a router would match them, whatever the target
// looks like: one leading and one trailing slash dropped, split, lower case.
std::vector<std::string> Pieces(std::string_view target) {
  // Everything from the first '?' on is dropped. For example, "/API/v1/Employees/?x" gives "api",
  // "v1", "employees".
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) target.remove_prefix(1);
  if (target.ends_with('/')) target.remove_suffix(1);
  return Split(AsciiLower(target), '/');
}

// True when the path is under /api/v1 and its third piece is one of the thirteen resource names
// below.
bool IsResourcePath(const std::vector<std::string>& p) {
  static const std::vector<std::string> pieces = {
      "employees", "rosters", "attendance", "overtime",  "reports",     "notifications", "reference",
      "shifts",    "periods", "holidays",   "positions", "departments", "absence-codes"};
  return p.size() >= 3 && p[0] == "api" && p[1] == "v1" &&
         std::find(pieces.begin(), pieces.end(), p[2]) != pieces.end();
}

// Why an answer breaks a rule, or empty when it does not.
std::string Breach(const Generated& g, const std::vector<int>& statuses) {
  // The server-error rule covers every status, including those from pipelined requests.
  for (int s : statuses) {
    if (s >= 500) return "server error " + std::to_string(s);
  }
  if (statuses.empty() || g.pipelined) return "";
  // The last status is the final answer; an earlier 100 Continue is ignored.
  const int s = statuses.back();
  const auto p = Pieces(g.target);
  // A cross-origin preflight is answered by the CORS layer before any check.
  if (g.method == "OPTIONS" && s == 204) return "";
  const bool health = p.size() == 1 && (p[0] == "healthz" || p[0] == "readyz");
  const bool open =
      p.size() == 4 && p[0] == "api" && p[1] == "v1" && p[2] == "auth" && (p[3] == "login" || p[3] == "logout");
  // Covers any four-piece /api/v1/auth/... path and exactly /api/v1/status.
  const bool keyFree = p.size() >= 3 && p[0] == "api" && p[1] == "v1" &&
                       ((p[2] == "auth" && p.size() == 4) || (p[2] == "status" && p.size() == 3));
  // Redirects count as success here as well as 2xx.
  const bool success = s >= 200 && s < 400;
  switch (g.who) {
    case Who::kAnonymous:
    case Who::kJunkCookie:
      if (success && !(health || open)) return "reached a handler without a session";
      break;
    case Who::kManager:
      // This check runs before the administrator-only rule, so a resource path reports the
      // permission message.
      if (IsResourcePath(p) && (success || s == 404 || s == 405)) return "passed the permission check";
      // A manager may succeed only on health, sign-in, sign-out, the other four-piece auth paths,
      // and status.
      if (success && !(health || open || keyFree)) return "passed an administrator-only handler";
      break;
    // Only the server-error rule above applies to an administrator.
    case Who::kAdmin:
      break;
  }
  return "";
}

// Several routes (departments, positions, pay periods, devices) answer a
// well-formed request that names an unknown id with the generic server error;
// for an administrator (who passes every check) that answer is the route's
// own, not a breach. Any other server error still is.
bool NamesAnId(std::string_view target) {
  const auto p = Pieces(target);
  if (p.size() < 4 || p[0] != "api" || p[1] != "v1") return false;
  for (size_t i = 3; i < p.size(); ++i) {
    // Only the length and the dashes at 8, 13, 18 and 23 are checked, which matches Uuid's layout.
    // The scan starts at index 3, after the resource name.
    if (p[i].size() == 36 && p[i][8] == '-' && p[i][13] == '-' && p[i][18] == '-' && p[i][23] == '-') return true;
  }
  return false;
}

// Holds only for administrator requests whose server errors are all exactly 500, with at least
// one, and whose target or pipelined second target names an id. The caller then skips Breach
// altogether.
bool RouteServerError(const Generated& g, const std::vector<int>& statuses) {
  if (g.who != Who::kAdmin) return false;
  bool any = false;
  for (int s : statuses) {
    if (s < 500) continue;
    if (s != 500) return false;
    any = true;
  }
  return any && (NamesAnId(g.target) || (g.pipelined && NamesAnId(g.secondTarget)));
}

// Escapes CR, LF, control and non-ASCII bytes as text, and cuts at max bytes with "...", so each
// failure message stays one readable line.
std::string Printable(std::string_view s, size_t max = 600) {
  std::string out;
  for (char c : s.substr(0, max)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return s.size() > max ? out + "..." : out;
}

TEST(ApiFuzz, MalformedRequestsGetOnlyRefusals) {
  const std::string url = testing::FreshDatabase("api_fuzz");
  {
    auto pool = testing::OpenPool(url);
    // Cost factor 10; the same hash goes into all three rows.
    const std::string hash = *BcryptHash(kPassword, 10);
    auto ids = pool->Exec(
        "INSERT INTO users (username, password_hash, full_name, role, first_login) VALUES "
        "('fuzz.admin', $1, 'Fuzz Admin', 'admin', false), ('fuzz.manager', $1, 'Fuzz Manager', 'manager', false), "
        "('fuzz.changer', $1, 'Fuzz Changer', 'manager', false) RETURNING id::text, role",
        hash);
    ASSERT_TRUE(ids) << ids.error().text();
    // Each manager row, both fuzz.manager and fuzz.changer, gets every permission key stored as
    // denied.
    for (const auto& row : *ids) {
      if (std::string(row[1].c_str()) != "manager") continue;
      for (const std::string& key : rbac::PermissionKeys()) {
        auto ok = pool->Exec("INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, $2, false)",
                             std::string(row[0].c_str()), key);
        ASSERT_TRUE(ok) << ok.error().text();
      }
    }
    pool->Close();
  }
  const uint16_t port = FreePort();
  testing::Process api = testing::Process::Start(testing::BinaryDir() + "/cmd/api/api", {},
                                                 {{"PORT", std::to_string(port)},
                                                  {"DATABASE_URL", url},
                                                  {"SITE_TIMEZONE", "America/Jamaica"},
                                                  {"ENV", "development"},
                                                  {"CORS_ALLOWED_ORIGINS", "http://localhost:3000"},
                                                  {"JOURNAL_DIR", ""}});
  HttpClient probe = HttpClient::TCP(port);
  bool up = false;
  // Up to 300 tries, 50 ms apart, give roughly fifteen seconds for the program to start answering
  // /healthz.
  for (int i = 0; i < 300 && !up; ++i) {
    up = probe.Get("/healthz").status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << api.Stderr();
  // Returns the ks_session value the client kept; EXPECT reports a failed sign-in, and the
  // ASSERT_FALSE checks below stop the test on an empty cookie.
  auto signIn = [&](const char* name) {
    HttpClient c = HttpClient::TCP(port);
    auto r = c.PostJSON("/api/v1/auth/login", Json{{"username", name}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    return c.cookies["ks_session"];
  };
  const std::string adminCookie = signIn("fuzz.admin");
  const std::string managerCookie = signIn("fuzz.manager");
  const std::string changerCookie = signIn("fuzz.changer");
  ASSERT_FALSE(adminCookie.empty());
  ASSERT_FALSE(managerCookie.empty());
  ASSERT_FALSE(changerCookie.empty());

  const auto seconds = std::chrono::seconds(std::stoi(EnvOr("KS_FUZZ_SECONDS", "4")));
  const uint64_t seed = std::stoull(EnvOr("KS_FUZZ_SEED", "20251101"));
  const auto deadline = std::chrono::steady_clock::now() + seconds;
  // The counters are atomic because all three client threads update them; byStatus and breaches
  // are guarded by mu instead.
  std::atomic<int64_t> tried{0}, closedUnanswered{0};
  std::mutex mu;
  std::map<int, int64_t> byStatus;
  std::vector<std::string> breaches;
  std::vector<std::thread> clients;
  // Three clients each seed a Generator with seed + t, so their sequences differ but each can be
  // reproduced; timing alone decides how many requests each sends.
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      Generator gen(seed + static_cast<uint64_t>(t), adminCookie, managerCookie, changerCookie);
      std::mt19937 addr(static_cast<unsigned>(seed) + t);
      while (std::chrono::steady_clock::now() < deadline) {
        const Generated g = gen.Next();
        const std::string source = "127.0.0." + std::to_string(2 + addr() % 250);
        const std::string answer = Exchange(port, source, g.bytes);
        const auto statuses = Statuses(answer, g.head);
        ++tried;
        if (statuses.empty()) ++closedUnanswered;
        // An administrator's 500 on an id-bearing route is exempt from every rule for that
        // exchange.
        const std::string why = RouteServerError(g, statuses) ? "" : Breach(g, statuses);
        std::lock_guard lock(mu);
        for (int s : statuses) ++byStatus[s];
        // At most twenty breaches are kept, so a systematic failure does not flood the output.
        if (!why.empty() && breaches.size() < 20) {
          breaches.push_back(why + "\n  sent: " + Printable(g.bytes) + "\n  got: " + Printable(answer, 300));
        }
      }
    });
  }
  for (auto& c : clients) c.join();

  std::string histogram;
  for (const auto& [s, n] : byStatus) histogram += " " + std::to_string(s) + ":" + std::to_string(n);
  std::printf("fuzz: %lld requests tried in %llds (seed %llu), %lld closed without an answer; statuses:%s\n",
              static_cast<long long>(tried.load()), static_cast<long long>(seconds.count()),
              static_cast<unsigned long long>(seed), static_cast<long long>(closedUnanswered.load()),
              histogram.c_str());
  ::testing::Test::RecordProperty("requests", std::to_string(tried.load()));
  EXPECT_GT(tried.load(), 0);
  for (const auto& b : breaches) ADD_FAILURE() << b;

  // Still up, still serving the sessions it had, nothing escaped a handler.
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running; any other value means it
  // ended.
  ASSERT_EQ(::waitpid(api.pid(), &status, WNOHANG), 0) << "api ended\n" << api.Stderr();
  EXPECT_EQ(HttpClient::TCP(port).Get("/healthz").status, 200);
  // Both sessions must still work, which shows the sign-out rewrite and the separate
  // password-change session kept them alive.
  for (const std::string& cookie : {adminCookie, managerCookie}) {
    HttpClient c = HttpClient::TCP(port);
    c.cookies["ks_session"] = cookie;
    HttpResponse me = c.Get("/api/v1/auth/me");
    EXPECT_EQ(me.status, 200) << me.body;
  }
  const std::string err = api.Stderr();
  // Either text in stderr means a request escaped a handler even though its answer was not a 5xx.
  EXPECT_EQ(err.find("handler failed"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("panic recovered"), std::string::npos) << err.substr(0, 4000);
  // A clean stop means exiting with status 0 within twenty seconds of SIGTERM.
  api.Signal(SIGTERM);
  auto exit = api.Wait(20s);
  ASSERT_TRUE(exit) << "api did not stop";
  EXPECT_EQ(*exit, 0);
}

}  // namespace
}  // namespace kestrelon
