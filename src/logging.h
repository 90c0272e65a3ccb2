// One log line per request, written after its handler returns.
#pragma once
#include <string>

#include "respond.h"

// Records the status and body bytes a handler produces; everything else
// goes to the wrapped writer unchanged.
class loggingResponseWriter final : public ResponseWriter {
 public:
  explicit loggingResponseWriter(ResponseWriter& inner) : ResponseWriter_(inner) {}
  http::Headers& header() override { return ResponseWriter_.header(); }
  void writeHeader(int code) override {
    status = code;
    ResponseWriter_.writeHeader(code);
  }
  Task<http::WriteResult> write(std::string_view p) override;
  Task<http::WriteResult> writeFile(int fd, off_t offset, uint64_t length) override;

  ResponseWriter& ResponseWriter_;
  int64_t status = 200;
  int64_t bytes = 0;
};

http::Handler loggingMiddleware(http::Handler next);
