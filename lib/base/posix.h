// Owners of POSIX handles: Fd for a file descriptor, Dir for a directory
// stream. Each closes what it holds when it goes away; both move, neither
// copies.
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}  // takes ownership; a negative value holds nothing
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());  // safe for self-assignment too
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports how that went (0, or -1 with errno set), for
  // callers to whom a failed close matters, as after writing.
  int close() { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_ = -1;
};

class Dir {
 public:
  Dir() = default;
  explicit Dir(DIR* d) : d_(d) {}  // takes ownership; nullptr holds nothing
  Dir(Dir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      reset();
      d_ = std::exchange(o.d_, nullptr);
    }
    return *this;
  }
  ~Dir() { reset(); }

  // The directory at path; empty (errno set) when it can't be opened.
  static Dir open(const char* path) { return Dir(::opendir(path)); }
  // The directory open as fd, which the stream then owns; on failure fd is
  // closed too and the result is empty (errno set).
  static Dir adopt(Fd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) {
      const int err = errno;
      fd.reset();
      errno = err;
      return Dir();
    }
    fd.release();
    return Dir(d);
  }

  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  // The next entry, nullptr at the end (or on an error, with errno set).
  // Requires an open stream.
  dirent* next() { return ::readdir(d_); }

  void reset() {
    if (d_) ::closedir(std::exchange(d_, nullptr));
  }

 private:
  DIR* d_ = nullptr;
};

}  // namespace base
