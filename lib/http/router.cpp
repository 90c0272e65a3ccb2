#include "http/router.h"

#include <algorithm>

#include "http/plain_error.h"
#include "http/url.h"

namespace http {

// Non-ASCII bytes in a Location value are sent %-escaped.
static std::string hexEscapeNonASCII(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

Task<void> redirect(ResponseWriter& w, const Request& r, std::string target, int code) {
  // A relative target is resolved against the request path; then cleaned,
  // keeping a trailing slash and the query.
  bool hasScheme = false;
  {
    size_t colon = target.find(':');
    size_t slash = target.find('/');
    hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
  }
  if (!hasScheme && !(target.size() >= 2 && target[0] == '/' && target[1] == '/')) {
    if (target.empty() || target[0] != '/') {
      std::string olddir = r.path;
      size_t k = olddir.rfind('/');
      olddir = k == std::string::npos ? "/" : olddir.substr(0, k + 1);
      target = olddir + target;
    }
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = cleanLexical(target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }
  bool hadCT = w.header().has("Content-Type");
  w.header().set("Location", hexEscapeNonASCII(target));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  if (!hadCT && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(target) + "\">" + std::string(statusText(code)) + "</a>.\n\n";
    co_await w.write(body);
  }
}

// The unescaped segments of an escaped path; views into p where a segment
// holds no escape, else into `decoded` (reserved up front, so its strings
// never move).
Router::Segments Router::splitSegments(std::string_view p, bool& trailing, std::vector<std::string>& decoded) {
  Segments segs;
  trailing = p.size() > 1 && p.back() == '/';
  if (p.find('%') != std::string_view::npos) decoded.reserve(size_t(std::count(p.begin(), p.end(), '/')) + 1);
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i || (j == i && j < p.size())) {
      std::string_view raw = p.substr(i, j - i);
      if (raw.find('%') == std::string_view::npos) {
        segs.push_back(raw);
      } else {
        auto dec = url::pathUnescape(raw);
        decoded.push_back(dec ? std::move(*dec) : std::string(raw));
        segs.push_back(decoded.back());
      }
    }
    i = j + 1;
  }
  if (trailing && !segs.empty() && segs.back().empty()) segs.pop_back();
  return segs;
}

void Router::handle(std::string pattern, Handler h) {
  Route r;
  r.pattern = pattern;
  r.subtree = pattern.back() == '/';
  bool trailing;
  std::vector<std::string> decoded;
  for (std::string_view seg : splitSegments(pattern, trailing, decoded)) r.segments.emplace_back(seg);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(const Segments& segs, bool trailingSlash) const {
  const Route* best = nullptr;
  for (const auto& rt : routes_) {
    const auto& ps = rt.segments;
    bool ok;
    if (rt.subtree) {
      // Its own path (with the slash) and everything below it.
      ok = segs.size() >= ps.size() && (segs.size() > ps.size() || trailingSlash || ps.empty());
      for (size_t i = 0; ok && i < ps.size(); i++) ok = segs[i] == ps[i];
    } else {
      ok = !trailingSlash && segs.size() == ps.size();
      for (size_t i = 0; ok && i < ps.size(); i++) ok = segs[i] == ps[i];
    }
    if (!ok) continue;
    if (!best || rt.segments.size() > best->segments.size() ||
        (rt.segments.size() == best->segments.size() && !rt.subtree && best->subtree)) {
      best = &rt;
    }
  }
  return best;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& rt : routes_) out.push_back(rt.pattern);
  return out;
}

namespace {
// The task of an answer already given in full.
Task<void> answered() { co_return; }
}  // namespace

// Not a coroutine: the route is chosen at the call, and the caller awaits the
// handler's task (or the redirect's, or the 404's) itself, one coroutine
// frame fewer per request.
Task<void> Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    return answered();
  }
  // The escaped path, and its clean form; most paths are both already.
  std::string escapedOwn, pathOwn;
  std::string_view escaped = r.path;
  if (!r.rawPath.empty() || !url::isEscapedPath(r.path)) {
    escapedOwn = r.escapedPath();
    escaped = escapedOwn;
  }
  std::string_view path = escaped;
  if (!isCleanPath(escaped)) {
    pathOwn = cleanPath(escaped);
    path = pathOwn;
  }
  bool trailing;
  std::vector<std::string> decoded;
  auto segs = splitSegments(path, trailing, decoded);
  const Route* rt = match(segs, trailing);
  if (rt) r.route = int(rt - routes_.data());

  // /tree without its slash, where /tree/ is a subtree pattern: redirect.
  if (!trailing && path != "/" && (!rt || rt->subtree)) {
    const Route* withSlash = match(segs, true);
    if (withSlash && withSlash->subtree && withSlash->segments.size() == segs.size()) {
      std::string target = url::escapePath(cleanPath(r.path)) + "/";
      if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
      return redirect(w, r, std::move(target), 301);
    }
  }
  if (path != escaped) {
    std::string target(path);
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    return redirect(w, r, std::move(target), 301);
  }
  if (!rt) return notFound(w);
  return rt->handler(w, r);
}

}  // namespace http

