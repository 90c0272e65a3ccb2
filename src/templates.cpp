/*
 * Loads HTML pages into one ctemplate cache shared by the process and expands them from memory.
 * parseGlob parses the files in name order, notes their cache keys in keys_ and freezes the cache;
 * execute finds the key there and fills a dictionary from the page data. Until parseGlob has run,
 * execute returns false.
 */
#include "templates.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include "base/posix.h"
#include "files.h"

namespace {
ctemplate::TemplateCache& templateCache() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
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
  // Declared before old, whose initializer already uses it.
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

base::Expected<void> Templates::parseGlob(const std::string& dir) {
  std::vector<std::string> names;
  if (base::Dir d = base::Dir::open(dir.c_str())) {
    while (struct dirent* e = d.next()) {
      std::string n = e->d_name;
      // The length test comes first: for "a.md", 4 - 5 would wrap around and compare would throw.
      if (n.size() >= 5 && n.compare(n.size() - 5, 5, ".html") == 0) names.push_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  // A directory that can't be opened ends here too.
  if (names.empty()) return base::Error{"html/template: pattern matches no files: `" + dir + "/*.html`"};
  CerrCapture capture;
  for (const auto& n : names) {
    auto body = readWholeFile(dir + "/" + n);
    if (!body) return body.error();
    // Turns on ctemplate's escaping of values by their place in the HTML.
    std::string text = "{{%AUTOESCAPE context=\"HTML\"}}" + *body;
    std::string key = "page/" + n;
    if (!templateCache().StringToTemplateCache(key, text, ctemplate::DO_NOT_STRIP)) {
      std::string why = capture.text();
      return base::Error{"template: " + n + ": " + (why.empty() ? "parse error" : why)};
    }
    keys_[n] = key;
  }
  // ExpandNoLoad in execute requires a frozen cache.
  templateCache().Freeze();
  return {};
}

bool Templates::execute(const std::string& name, const std::map<std::string, std::string>& values,
                        const std::map<std::string, bool>& flags, std::string& out) const {
  auto it = keys_.find(name);
  if (it == keys_.end()) return false;
  ctemplate::TemplateDictionary dict("page");
  for (const auto& [k, v] : values) dict.SetValue(k, v);
  // Sections start hidden, so a false flag acts like a missing one.
  for (const auto& [k, on] : flags) {
    if (on) dict.ShowSection(k);
  }
  return templateCache().ExpandNoLoad(it->second, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out);
}
