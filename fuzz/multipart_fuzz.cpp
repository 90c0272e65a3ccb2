// Fuzzes MultipartParser. Input: one control byte, the boundary up to the
// first "\n", then the body. The control byte picks the chunk pattern and the
// memory allowance. The body is parsed twice, whole and in chunks, and both
// runs must agree: chunk edges must never change the outcome.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

struct Outcome {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, std::string>> files;  // name/filename, content
};

std::string contentOf(const http::FilePart& f) {
  std::string out(size_t(f.size), '\0');
  ssize_t n = f.size > 0 ? ::pread(f.fd, out.data(), out.size(), 0) : 0;
  if (n != f.size) abort();  // the file must hold exactly size bytes
  char extra;
  if (::pread(f.fd, &extra, 1, f.size) != 0) abort();
  return out;
}

Outcome parse(std::string_view boundary, std::string_view body, int64_t maxMemory,
              const uint8_t* sizes, size_t nsizes) {
  http::MultipartParser p(std::string(boundary), http::MultipartParser::Limits{maxMemory}, "");
  Outcome o;
  bool ok = true;
  for (size_t i = 0; ok && !body.empty(); i++) {
    size_t n = nsizes == 0 ? body.size() : size_t(sizes[i % nsizes] % 16) + 1;
    n = std::min(n, body.size());
    ok = p.feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  o.ok = ok && p.finish();
  if (!o.ok) return o;
  http::MultipartForm form = p.take();
  o.values = form.values.items();
  for (const http::FilePart& f : form.files) {
    if (f.fd < 0 || f.filename.empty()) abort();
    o.files.emplace_back(f.fieldName + "\n" + f.filename, contentOf(f));
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos || nl > 200) return 0;
  std::string_view boundary = rest.substr(0, nl);
  std::string_view body = rest.substr(nl + 1);
  static const int64_t kAllowances[] = {0, 16, 1 << 20, 20 << 20};
  const int64_t maxMemory = kAllowances[control & 3];

  Outcome whole = parse(boundary, body, maxMemory, nullptr, 0);
  // Chunk sizes 1..16 taken from the body bytes themselves, offset by the control byte.
  const size_t offset = (control >> 2) % (size - 1);
  const uint8_t* sizes = data + 1 + offset;
  const size_t nsizes = std::min<size_t>(size - 1 - offset, 32);
  Outcome chunked = parse(boundary, body, maxMemory, sizes, nsizes);
  if (whole.ok != chunked.ok || whole.values != chunked.values || whole.files != chunked.files) abort();
  return 0;
}
