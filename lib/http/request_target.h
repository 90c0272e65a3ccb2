// The request line's target and version, as the server checks them before a
// request reaches a handler.
#pragma once
#include <string_view>

#include "http/request.h"

namespace http {

// Splits and decodes the request target (origin-form "/p?q" or absolute-form
// "scheme://host/p?q") into r.path, r.rawPath, r.rawQuery and, for the
// absolute form, r.host. false: the target is malformed (a 400).
bool parseTarget(std::string_view target, Request& r);

// The answer to a request line the parser refused as a bad version: 505 for
// a well-formed "HTTP/x.y" other than 1.0 and 1.1, 400 for anything else.
// buf starts with the request line.
int classifyRequestLine(std::string_view buf);

}  // namespace http
