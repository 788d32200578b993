/*
 * Serves the manager's browser UI, either the built-in placeholder page when no UI directory is
 * configured, or files from that directory. The request path is percent-decoded, cleaned lexically
 * with CleanPath and stripped of a leading "/appliance/". The rest is then split two ways. Paths
 * under assets/ are read from disk as regular files, typed by extension and cached for a year.
 * Every other path gets index.html, after a CSRF cookie is ensured. A missing or unreadable file
 * yields a plain-text 404.
 */
#include "appliance/manager/ui.h"

#include <sys/stat.h>

#include <vector>

#include "appliance/datadir/datadir.h"
#include "appliance/manager/auth.h"
#include "common/text.h"
#include "http/message.h"

namespace kestrelon::appliance::manager {

namespace {

// 31536000 seconds is 365 days; with immutable, browsers do not revalidate, so an asset rewritten
// in place under the same name can stay stale in caches.
constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";
constexpr std::string_view kHTML = "text/html; charset=utf-8";

// Matches case-insensitively on the lowered name, and the first suffix in the table wins. For
// example, "Logo.SVG" becomes "logo.svg" and gives image/svg+xml, and "app.js.map" gives
// application/json. Anything unlisted is application/octet-stream.
std::string_view ContentType(std::string_view name) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".css", "text/css; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},        {".map", "application/json"},
      {".svg", "image/svg+xml"},            {".png", "image/png"},
      {".jpg", "image/jpeg"},               {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},             {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  const std::string lower = AsciiLower(name);
  for (const auto& t : kTypes) {
    if (HasSuffix(lower, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

void NotFoundPage(http::Context& c) { c.Text(404, "404 page not found\n"); }

// stat follows symbolic links, so a link to a regular file passes; a directory such as "assets/"
// itself fails and gets a 404 instead of a read.
bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Examples: "/a/../x//./y" gives "/x/y"; "/.." gives "/"; "a/../../b" gives "../b"; "" gives ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> out;
  for (const auto& seg : Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // In a rooted path a ".." at the top is dropped, so the result can never climb above "/"; a
      // relative path keeps its leading ".." segments.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string joined;
  for (const auto& s : out) joined += (joined.empty() ? "" : "/") + s;
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

void ServeUI(http::Context& c, const std::string& uiDir) {
  // The CSRF cookie is set because the placeholder's script reads APPLIANCE-XSRF and echoes it on
  // every API call.
  if (uiDir.empty()) {
    EnsureCSRFCookie(c);
    c.res().status = 200;
    c.res().body = std::string(PlaceholderPage());
    c.SetHeader("Content-Type", kHTML);
    return;
  }
  // Decoding before cleaning means an encoded "%2e%2e" becomes ".." and is resolved by CleanPath.
  // When decoding fails, the raw path is cleaned instead.
  auto decoded = http::PathUnescape(c.Path());
  // For a path beginning with "/", no ".." survives cleaning. For example,
  // "/appliance/assets/../../etc/x" becomes "/etc/x", which is not under assets/ and gets the
  // index page.
  std::string rest = CleanPath(decoded ? *decoded : c.Path());
  // Only the "/appliance/" prefix is stripped, so "/setup/assets/x" keeps its prefix and is
  // answered with the index page.
  if (HasPrefix(rest, "/appliance/")) rest = rest.substr(std::string_view("/appliance/").size());
  if (HasPrefix(rest, "assets/")) {
    const std::string file = uiDir + "/" + rest;
    if (!RegularFile(file)) return NotFoundPage(c);
    // The read can still fail after the stat check, for example on permissions; that is also
    // reported as 404.
    auto data = ReadWholeFile(file);
    if (!data) return NotFoundPage(c);
    c.res().status = 200;
    c.res().body = std::move(*data);
    c.SetHeader("Content-Type", ContentType(rest));
    c.SetHeader("Cache-Control", kAssetCache);
    return;
  }
  EnsureCSRFCookie(c);
  // index.html is read from disk on every request and sent without a Cache-Control header, unlike
  // assets.
  auto index = ReadWholeFile(uiDir + "/index.html");
  if (!index) return NotFoundPage(c);
  c.res().status = 200;
  c.res().body = std::move(*index);
  c.SetHeader("Content-Type", kHTML);
}

}  // namespace kestrelon::appliance::manager
