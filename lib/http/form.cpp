// Reading form bodies from a request: the coroutine side of form parsing.
// The parsers themselves (media types, multipart) are in multipart.cpp.
#include "http/form.h"

#include <algorithm>
#include <memory>

#include "http/multipart.h"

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

Task<std::optional<MultipartForm>> readMultipartForm(Request& r, int64_t maxMemory,
                                                     const std::string& tempDir, FormFailure* failure,
                                                     FileDataHook onFileData) {
  FormFailure ignored;
  FormFailure& why = failure ? *failure : ignored;
  why = FormFailure::malformed;
  auto type = parseMediaType(r.headers.get("Content-Type"));
  if (!type || type->first != "multipart/form-data" || r.body == nullptr) co_return std::nullopt;
  auto boundary = type->second.find("boundary");
  if (boundary == type->second.end() || boundary->second.empty()) co_return std::nullopt;

  MultipartParser parser(boundary->second, MultipartParser::Limits{maxMemory, &formTextBudget()}, tempDir);
  parser.setFileDataHook(std::move(onFileData));
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  // Reading stops at the close delimiter; what follows it is not needed.
  while (!parser.done()) {
    if (r.ctx && r.ctx->cancelled()) co_return std::nullopt;
    long n = co_await r.body->read(buf.get(), kReadChunk);
    if (n < 0) co_return std::nullopt;
    if (n == 0) break;
    if (!parser.feed(std::string_view(buf.get(), size_t(n)))) {
      if (parser.busy()) why = FormFailure::busy;
      co_return std::nullopt;
    }
  }
  if (!parser.finish()) co_return std::nullopt;
  why = FormFailure::none;
  co_return parser.take();
}

}  // namespace http
