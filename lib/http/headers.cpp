/*
 * Keeps fields in insertion order in one flat list, which each lookup scans with iequals. Lookups
 * return pointers or views into that list, so a later edit can leave them dangling.
 */
#include "http/headers.h"

#include <algorithm>

namespace http {

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

// An absent field and one stored with an empty value look alike here; find tells them apart.
std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

// Setting a to x in A:1, b:2, a:3 gives A:x, b:2, as the first match keeps its place and spelling.
void Headers::set(std::string_view name, std::string_view value) {
  bool done = false;
  auto it = fields_.begin();
  while (it != fields_.end()) {
    if (iequals(it->first, name)) {
      if (!done) {
        it->second.assign(value);
        done = true;
        ++it;
      } else {
        // erase returns the next field, so a further step would skip one.
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  // remove_if shifts the kept fields forward in order; erase cuts the leftover tail.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

}  // namespace http
