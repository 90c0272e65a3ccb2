// What handlers answer through. The server's own writer sends the first
// status it gets, adds Date, and chooses Content-Length or chunking.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <sys/types.h>

#include "http/headers.h"
#include "http/request.h"

namespace http {

struct WriteResult {
  size_t n = 0;     // bytes accepted
  bool ok = true;   // false: the connection failed
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header map; changes after the status was sent have no effect.
  virtual Headers& header() = 0;
  // Sends the status (lazily, with the first body byte or at the end).
  // Only the first call counts; later ones are logged as superfluous.
  virtual void writeHeader(int code) = 0;
  // Writes body bytes; implies status 200 when none was given.
  virtual Task<WriteResult> write(std::string_view data) = 0;
  // Writes length bytes of the open file fd from offset as body bytes
  // (sendfile where possible); counted like write().
  virtual Task<WriteResult> writeFile(int fd, off_t offset, uint64_t length) = 0;
};

// Answers one request. The writer, the request and its body live until the
// returned coroutine has finished; the context too, but nothing may keep it
// (or anything else of the request) beyond that.
//
// Lifetimes in coroutines: a coroutine lambda's captures stay in the lambda
// object, not in the coroutine's frame, so they dangle once that object is
// moved or destroyed while the coroutine is suspended. The convention here:
// a Handler is a plain lambda that hands its captures, with the writer and
// the request, to a capture-free coroutine as parameters; the frame then
// holds copies, or references to what outlives the request (the Handler
// objects a server serves live as long as the server):
//
//   http::Handler guard(http::Handler next) {
//     return [next = std::move(next)](ResponseWriter& w, Request& r) -> Task<void> {
//       return [](const http::Handler& next, ResponseWriter& w, Request& r) -> Task<void> {
//         ...
//         co_await next(w, r);
//       }(next, w, r);
//     };
//   }
using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Status text for a code ("Not Found"), or "" when unknown.
std::string_view statusText(int code);

}  // namespace http
