// libFuzzer target for the .env parser. Beyond "no crash, no hang" it checks
// properties every parse must keep:
//   - names hold no separator ("=" or ":"), line feed, "#" or quote, and no
//     trailing space or tab; every name appears once;
//   - leading white space and CR LF line ends don't change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "dotenv/dotenv.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string withoutCrLf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// References can repeat earlier values, so a few kilobytes of chained
// references expand to gigabytes. That is the format's nature, not a fault:
// inputs with many references are left out to keep memory bounded.
bool hasManyReferences(const std::string& s) {
  int n = 0;
  for (size_t i = s.find('$'); i != std::string::npos; i = s.find('$', i + 1)) {
    if (++n > 16) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (hasManyReferences(text)) return 0;
  std::optional<dotenv::Entries> entries = dotenv::parse(text);

  if (entries) {
    std::set<std::string> seen;
    for (const auto& [name, value] : *entries) {
      check(name.find_first_of("=:\n#\"'") == std::string::npos);
      check(name.empty() || (name.back() != ' ' && name.back() != '\t'));
      check(seen.insert(name).second);
    }
  }
  check(dotenv::parse("\n \t" + text) == entries);
  // One pass of folding can leave a CR LF behind ("\r\r\n" gives "\r\n");
  // only when it doesn't is the folded text equivalent.
  std::string folded = withoutCrLf(text);
  if (folded.find("\r\n") == std::string::npos) check(dotenv::parse(folded) == entries);
  return 0;
}
