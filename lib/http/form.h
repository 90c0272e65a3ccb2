// Form bodies of a request, and the media-type parser that reads
// Content-Type and Content-Disposition values.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The media type and parameters of a Content-Type-like value: the type
// lower-cased ("text/plain", or a lone token such as "form-data"),
// parameters by lower-cased name with token or quoted-string values, and
// RFC 2231 extended values (name*=utf-8''%e2%82%ac, name*0=..;name*1=..)
// decoded under their base name. nullopt when the value does not parse or
// a parameter is given twice with different values.
//
// The media-type functions are defined in multipart.cpp, which has no Asio
// dependency, so that the multipart parser builds on its own.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> parseMediaType(
    std::string_view v);

// The lower-cased media type alone; parameters are not looked at. nullopt
// when the type itself does not parse.
std::optional<std::string> mediaType(std::string_view v);

}  // namespace http
