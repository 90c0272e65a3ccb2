/*
 * Reads a file through an owning descriptor in chunks of up to 64 KiB and turns a failed system
 * call into an error value that names the operation, the path and the reason.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/posix.h"
#include "text/ascii.h"

std::string errnoText(int e) { return text::lowerFirst(std::strerror(e)); }

base::Expected<std::string> readWholeFile(const std::string& path) {
  auto failure = [&](const char* op, int e) { return base::Error{std::string(op) + " " + path + ": " + errnoText(e)}; };
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure("open", errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      // EINTR skips this branch, and the loop repeats the read.
      return failure("read", errno);
    }
  }
}
