// The HTML pages' templates (ctemplate), parsed once at start-up.
#pragma once
#include <map>
#include <string>

#include "base/expected.h"

// Parsed page templates, each named by its file's base name ("home.html").
class Templates {
 public:
  // Parses every *.html in dir.
  base::Expected<void> parseGlob(const std::string& dir);
  // Expands name with the page data; false when missing or failing.
  bool execute(const std::string& name, const std::map<std::string, std::string>& values,
               const std::map<std::string, bool>& flags, std::string& out) const;

 private:
  std::map<std::string, std::string> keys_;  // base name -> cache key
};

// Page data: text values and flags by key.
struct PageData {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
};
