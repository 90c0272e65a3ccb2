// Reading an application/x-www-form-urlencoded body from a request.
#include "http/form.h"

#include <algorithm>

namespace http {
namespace {

constexpr size_t kReadChunk = 256 << 10;

}  // namespace

Task<url::Values> readUrlencodedBody(Request& r) {
  url::Values values;
  std::optional<std::string> type = mediaType(r.headers.get("Content-Type"));
  if (!type || *type != "application/x-www-form-urlencoded" || r.body == nullptr) co_return values;

  // One byte past the limit tells a body that is too large.
  const size_t limit = size_t(kMaxUrlencodedBody) + 1;
  std::string body;
  while (body.size() < limit) {
    const size_t have = body.size();
    const size_t want = std::min(kReadChunk, limit - have);
    body.resize(have + want);
    long n = co_await r.body->read(body.data() + have, want);
    if (n < 0) co_return values;
    body.resize(have + size_t(n));
    if (n == 0) break;
  }
  if (body.size() > size_t(kMaxUrlencodedBody)) co_return values;
  url::parseQuery(body, values);  // malformed pairs are skipped
  co_return values;
}

}  // namespace http
