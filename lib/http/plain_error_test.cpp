/*
 * Drives plainError and notFound against a recording writer and compares the status, the writes
 * and the headers left behind. Each case holds a callable that makes the task, so the loop can
 * give it a fresh writer with headers already set.
 */
#include "http/plain_error.h"

#include <gtest/gtest.h>

#include "http/testing/recording_writer.h"

#include <functional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace http {
namespace {

using testing::RecordingWriter;

// Blocks until t has ended: io.run returns once no work is left, and done.get rethrows what the
// task threw, which fails the test.
void run(Task<void> t) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  done.get();
}

TEST(PlainError, StatusTypeAndMessageInOneWrite) {
  const std::string edge(127, 'e');  // with its line feed, just fills the stack buffer
  const std::string large(5000, 'l');
  struct Case {
    const char* what;
    // The task keeps only a view of its message, so edge and large are captured by reference and
    // outlive the run.
    std::function<Task<void>(ResponseWriter&)> answer;
    int status;
    std::string body;
  } cases[] = {
      {"a message", [](ResponseWriter& w) { return plainError(w, "bad request: no name", 400); }, 400,
       "bad request: no name\n"},
      {"no message", [](ResponseWriter& w) { return plainError(w, "", 503); }, 503, "\n"},
      {"at the stack buffer's size", [&](ResponseWriter& w) { return plainError(w, edge, 500); }, 500, edge + "\n"},
      {"past it", [&](ResponseWriter& w) { return plainError(w, large, 500); }, 500, large + "\n"},
      {"not found", [](ResponseWriter& w) { return notFound(w); }, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWriter w;
    w.headers.set("Content-Length", "12345");  // the handler's, for another body
    w.headers.set("Cache-Control", "no-store");
    run(c.answer(w));
    EXPECT_EQ(w.status, c.status);
    // Comparing the whole list checks the number of writes too.
    EXPECT_EQ(w.writes, std::vector<std::string>{c.body});
    EXPECT_FALSE(w.headers.has("Content-Length"));
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace http
