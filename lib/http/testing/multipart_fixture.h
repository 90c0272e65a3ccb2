// What the multipart parser's tests share: body builders, result readers and
// a fixture that runs each test in a temporary directory of its own and
// checks that it is left empty with no descriptor left open.
#pragma once
#include "http/multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "http/testing/fake_body.h"
#include <optional>

namespace http::multipart_testing {

// The one delimiter that the builders below, kCT and parse() share; a body built with another one
// would not match what the parser is told to look for.
inline const std::string kB = "XyZzy-42";

// ---- building bodies ----

inline std::string disposition(const std::string& params) {
  // Ends its own line but not the header block, so further header lines can follow it.
  return "Content-Disposition: form-data; " + params + "\r\n";
}

// The headers must bring their own CRLFs: the one added after them makes the blank line that ends
// the header block. The CRLF after the content belongs to the next delimiter, not to the content.
inline std::string part(const std::string& headers, const std::string& content) {
  return "--" + kB + "\r\n" + headers + "\r\n" + content + "\r\n";
}

inline std::string textPart(const std::string& name, const std::string& value) {
  return part(disposition("name=\"" + name + "\""), value);
}

// extraHeaders come after the disposition line, so each of them must end in CRLF. The names go
// between the quotes as they are, without escaping.
inline std::string filePart(const std::string& name, const std::string& filename, const std::string& content,
                     const std::string& extraHeaders = "") {
  return part(disposition("name=\"" + name + "\"; filename=\"" + filename + "\"") + extraHeaders,
              content);
}

// Takes parts already joined; the trailing "--" is what marks this delimiter as the last one.
inline std::string closed(const std::string& parts) { return parts + "--" + kB + "--\r\n"; }

// ---- reading results ----

inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  // pread with an offset of its own neither depends on the descriptor's file position nor moves
  // it, so a file can be read again. A read error ends the loop just as the end of the file does.
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    off += n;
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of f.files and repeated field names, so tests can compare both.
inline Pairs filesOf(const MultipartForm& f) {
  Pairs out;
  for (const FilePart& p : f.files) out.emplace_back(p.fieldName, readAll(p.fd));
  return out;
}

// The count includes "." and ".." and the descriptor opendir itself holds. These are the same in
// each call, so only the difference between two counts means anything.
inline size_t countOpenFds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

template <class T>
T run(Task<T> task) {
  // run() returns once the coroutine has finished and no work is left, so get() does not wait; it
  // returns the result or rethrows what the task threw.
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// Every test runs in a fresh temporary directory and must leave it empty
// and close every fd it opened.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = countOpenFds();
    std::string tmpl = (std::filesystem::temp_directory_path() / "mp-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the name is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The test body's locals are already destroyed here, so whatever they closed or deleted is gone.
  // The check for emptiness must come before remove_all, which would hide leftovers.
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "temporary files left behind";
    std::filesystem::remove_all(dir_);
    EXPECT_EQ(countOpenFds(), fds_) << "fd leak";
  }

  // Feeds body in chunks of the given size (0: all at once).
  std::optional<MultipartForm> parse(const std::string& body, int64_t maxMemory = 20 << 20,
                                     size_t chunk = 0, std::string* error = nullptr) {
    MultipartParser p(kB, MultipartParser::Limits{maxMemory}, dir_);
    bool ok = true;
    std::string_view rest = body;
    // Larger than the body, so the first pass feeds all of it. An empty body skips the loop and
    // goes straight to finish().
    if (chunk == 0) chunk = body.size() + 1;
    while (ok && !rest.empty()) {
      size_t n = std::min(chunk, rest.size());
      ok = p.feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // finish() is called only when each feed succeeded, so the error read next is that of the
    // first step that failed.
    ok = ok && p.finish();
    if (error) *error = p.error();
    if (!ok) return std::nullopt;
    return p.take();
  }

  // Unlike parse(), goes through readMultipartForm with a body served in FakeBody's uneven chunks.
  // A failAt of 0 or more makes reads fail once that many bytes were served.
  std::optional<MultipartForm> readForm(const std::string& contentType, const std::string& body,
                                        int64_t maxMemory = 20 << 20, int64_t failAt = -1) {
    FakeBody reader(body, failAt);
    Request r;
    r.headers.add("Content-Type", contentType);
    // The request holds a plain pointer to the local reader; this works because run() finishes the
    // task before either goes out of scope.
    r.body = &reader;
    served_ = 0;
    auto form = run(readMultipartForm(r, maxMemory, dir_));
    served_ = reader.served();
    return form;
  }

  std::string dir_;
  size_t fds_ = 0;
  // Bytes the last readForm took from its body, which shows how far reading went before it
  // stopped.
  size_t served_ = 0;
};

// Has to stay below kB, from which it is built when the program starts.
inline const std::string kCT = "multipart/form-data; boundary=" + kB;


}  // namespace http::multipart_testing
