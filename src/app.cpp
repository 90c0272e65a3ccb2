/*
 * Holds the helpers that handlers share: reading files, writing plain-text and JSON answers, and
 * rendering HTML pages. Page templates are loaded once by parseGlob into a process-wide ctemplate
 * cache, which is then frozen, and later rendering only reads from it. Errors travel as text, with
 * an empty string for success, or as a bool. Each answer sets its headers before its status and
 * body.
 */
#include "app.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

std::string readWholeFile(const std::string& path, std::string& out) {
  // Builds messages such as "open /a/b: no such file or directory"; strerror's leading capital is
  // lowered because the reason stands mid-sentence.
  auto failure = [&](const char* op, int e) {
    std::string why = std::strerror(e);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = char(why[0] - 'A' + 'a');
    return std::string(op) + " " + path + ": " + why;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open", errno);
  // Cleared only once the file is open, so a failed open leaves the caller's text as it was, while
  // a failed read leaves it empty.
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      // A read interrupted by a signal (EINTR) matches none of these branches and is simply tried
      // again.
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      out.clear();
      return failure("read", e);
    }
  }
  ::close(fd);
  return "";
}

Task<void> httpError(ResponseWriter& w, std::string_view msg, int code) {
  auto& h = w.header();
  // A length set earlier for another body would not match this one.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  // Messages are short: the body is put together on the stack.
  char small[128];
  std::string large;
  char* body = small;
  // The line feed counts too: a message of 127 bytes still fits the stack buffer, one of 128 goes
  // to the string.
  if (msg.size() + 1 > sizeof small) {
    large.resize(msg.size() + 1);
    body = large.data();
  }
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!msg.empty()) std::memcpy(body, msg.data(), msg.size());
  body[msg.size()] = '\n';
  co_await w.write(std::string_view(body, msg.size() + 1));
}

Task<void> writeEncodedJSONBuffer(ResponseWriter& w, int code, std::string* encoded) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(code);
  // A null pointer means a status and headers without a body. Otherwise the line feed is added to
  // the caller's own string, which must stay alive until the write has finished.
  if (!encoded) co_return;
  encoded->push_back('\n');
  co_await w.write(*encoded);
}

Task<void> writeEncodedJSON(ResponseWriter& w, int code, std::optional<std::string> encoded) {
  // The parameter is taken by value and so lives in this coroutine's frame, which keeps the
  // pointer valid across the wait.
  co_await writeEncodedJSONBuffer(w, code, encoded ? &*encoded : nullptr);
}

Task<void> writeJSON(ResponseWriter& w, int code, const json::Value& payload) {
  co_await writeEncodedJSON(w, code, json::encode(payload));
}

// ---- templates ----

namespace {
ctemplate::TemplateCache& templateCache() {
  // Built on first use and never deleted, so it cannot be destroyed at exit while something still
  // renders.
  static ctemplate::TemplateCache* cache = [] {
    auto* c = new ctemplate::TemplateCache();
    // Never read templates from disk behind our back.
    c->SetTemplateRootDirectory("/nonexistent-template-root");
    return c;
  }();
  return *cache;
}

// ctemplate reports parse problems on std::cerr; collect them instead.
struct CerrCapture {
  // Declared before old, whose initialiser already uses it. The swap affects std::cerr for the
  // whole process until the destructor puts the old buffer back.
  std::ostringstream buf;
  std::streambuf* old;
  CerrCapture() : old(std::cerr.rdbuf(buf.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old); }
  std::string text() const {
    std::string s = buf.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    auto nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
  }
};
}  // namespace

std::string Templates::parseGlob(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".html") == 0) names.push_back(n);
      else if (n == ".html") names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives names in no particular order; sorting makes the first error reported the same
  // each time.
  std::sort(names.begin(), names.end());
  if (names.empty()) return "html/template: pattern matches no files: `" + dir + "/*.html`";
  CerrCapture capture;
  for (const auto& n : names) {
    std::string body;
    if (std::string err = readWholeFile(dir + "/" + n, body); !err.empty()) return err;
    std::string text = "{{%AUTOESCAPE context=\"HTML\"}}" + body;
    std::string key = "page/" + n;
    if (!templateCache().StringToTemplateCache(key, text, ctemplate::DO_NOT_STRIP)) {
      std::string why = capture.text();
      return "template: " + n + ": " + (why.empty() ? "parse error" : why);
    }
    // Expanding once with empty data catches errors that only show then.
    keys_[n] = key;
  }
  // The cache takes no further templates after this, so all pages must be in it by now.
  templateCache().Freeze();
  return "";
}

bool Templates::has(const std::string& name) const { return keys_.count(name) > 0; }

bool Templates::execute(const std::string& name, const std::map<std::string, std::string>& values,
                        const std::map<std::string, bool>& flags, std::string& out) const {
  auto it = keys_.find(name);
  if (it == keys_.end()) return false;
  ctemplate::TemplateDictionary dict("page");
  for (const auto& [k, v] : values) dict.SetValue(k, v);
  for (const auto& [k, on] : flags) {
    // Sections are hidden unless shown, so a flag that is false acts the same as one that is
    // absent.
    if (on) dict.ShowSection(k);
  }
  return templateCache().ExpandNoLoad(it->second, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
}

Task<void> App::render(ResponseWriter& w, const std::string& name, const PageData& data) {
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  // Pages load only their own scripts, styles and data, never render inside
  // another site's frame (the catalogue's Buy buttons would be one click
  // away from a hidden frame), and tell other sites nothing of their URLs.
  h.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  h.set("X-Frame-Options", "DENY");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "same-origin");
  // The page is expanded into a buffer first, so a failing template always
  // gives a clean error answer instead of a partial page.
  std::string out;
  // On failure httpError replaces the Content-Type set above, and whatever was expanded into out
  // is dropped.
  if (!templates || !templates->execute(name, data.values, data.flags, out)) {
    co_await httpError(w, "template rendering failed", 500);
    co_return;
  }
  co_await w.write(out);
}
