// A response writer for tests that keeps what it was given: the status, the
// headers, each write apart and the body they make together.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace http::testing {

class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  Task<WriteResult> write(std::string_view data) override {
    if (status == 0) status = 200;
    writes.emplace_back(data);
    body += data;
    co_return WriteResult{data.size(), true};
  }
  Task<WriteResult> writeFile(int, off_t, uint64_t) override { co_return WriteResult{0, false}; }

  Headers headers;
  int status = 0;
  std::vector<std::string> writes;
  std::string body;
};

}  // namespace http::testing
