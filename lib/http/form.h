// application/x-www-form-urlencoded bodies of a request. (The media-type
// parser is in mediatype.h, which is included for the callers that read
// Content-Type through this header.)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/mediatype.h"
#include "http/request.h"
#include "http/url.h"

namespace http {

// Largest application/x-www-form-urlencoded body that is parsed (10 MiB).
inline constexpr int64_t kMaxUrlencodedBody = 10 << 20;

// Reads an application/x-www-form-urlencoded body of at most
// kMaxUrlencodedBody bytes. Only when the media type of Content-Type
// (case-insensitive, parameters not looked at) is that type; otherwise
// nothing is read. At most kMaxUrlencodedBody + 1 bytes are read: a larger
// body, or one whose read fails, contributes nothing. Malformed pairs are
// skipped.
Task<url::Values> readUrlencodedBody(Request& r);

}  // namespace http
