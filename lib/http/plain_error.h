// The plain-text error answer, the router's 404 among them.
#pragma once
#include <string_view>

#include "http/response.h"

namespace http {

// The status, then msg and a line feed as a text/plain body (nosniff), in
// one write. A Content-Length the handler set is dropped: the body is this
// message.
Task<void> plainError(ResponseWriter& w, std::string_view msg, int code);

// The answer for a path nothing serves: plainError with status 404 and the
// not-found message every such answer carries.
Task<void> notFound(ResponseWriter& w);

}  // namespace http
