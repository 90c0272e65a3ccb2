/*
 * Tests the base helpers: Expected, which holds a value or an error text, and ScopeExit, Fd and
 * Dir, which clean up when they go out of scope. The ownership tests ask the kernel, through
 * isOpen, whether a descriptor number is still open, rather than trusting the wrapper's own state.
 * That works only while nothing else in the process opens or closes descriptors in between, since
 * the kernel reuses freed numbers. The Dir tests share a fixture that builds a fresh directory
 * with two files for each test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "base/expected.h"
#include "base/posix.h"
#include "base/scope_exit.h"

namespace {

// Whether fd names an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// ---- Expected ----

base::Expected<int> parseDigit(char c) {
  if (c < '0' || c > '9') return base::Error{"not a digit"};
  return c - '0';
}

// The tens are checked first, so "xx" reports only "tens: not a digit"; "42" gives 4 * 10 + 2.
base::Expected<int> parseTwoDigits(const char* s) {
  auto tens = parseDigit(s[0]);
  if (!tens) return "tens: " + tens.error();
  auto ones = parseDigit(s[1]);
  if (!ones) return "ones: " + ones.error();
  return *tens * 10 + *ones;
}

base::Expected<void> check(bool good) {
  if (!good) return base::Error{"bad"};
  return {};
}

TEST(Expected, ValueOrErrorWithContextOnTheWayUp) {
  struct Case {
    const char* in;
    bool ok;
    int value;
    const char* error;
  } cases[] = {
      {"42", true, 42, nullptr},
      {"07", true, 7, nullptr},
      {"x2", false, 0, "tens: not a digit"},
      {"4x", false, 0, "ones: not a digit"},
  };
  for (const auto& c : cases) {
    auto got = parseTwoDigits(c.in);
    // Must stop the test on a mismatch: value() or error() below would abort the process when the
    // other one is held.
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    EXPECT_EQ(bool(got), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(got.value(), c.value) << c.in;
    else EXPECT_EQ(got.error().text, c.error) << c.in;
  }
}

TEST(Expected, ContextNestsOutermostFirst) {
  // The parentheses are needed: without them the two literals would be added to each other, which
  // doesn't compile.
  base::Error e = "load config: " + ("read file: " + base::Error{"no such file"});
  EXPECT_EQ(e.text, "load config: read file: no such file");
}

TEST(Expected, VoidIsDoneOrAnError) {
  EXPECT_TRUE(check(true).ok());
  auto e = check(false);
  ASSERT_FALSE(e);
  EXPECT_EQ(("run migrations: " + e.error()).text, "run migrations: bad");
}

TEST(Expected, HoldsTextAndMoveOnlyValues) {
  base::Expected<std::string> s = "literal";
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "literal");
  EXPECT_EQ(s->size(), 7u);

  base::Expected<std::unique_ptr<int>> p = std::make_unique<int>(5);
  ASSERT_TRUE(p);
  std::unique_ptr<int> taken = std::move(*p);
  EXPECT_EQ(*taken, 5);
}

// Each statement runs in a child process that has to die; the empty pattern accepts whatever it
// prints.
TEST(ExpectedDeathTest, AskingForWhatIsNotHeldAborts) {
  EXPECT_DEATH((void)parseTwoDigits("xx").value(), "");
  EXPECT_DEATH((void)parseTwoDigits("12").error(), "");
  EXPECT_DEATH((void)check(true).error(), "");
}

// ---- ScopeExit ----

int runGuarded(bool leaveEarly, bool keep, int& runs) {
  // Counts through the reference, so the caller sees the run that happens as this function
  // returns.
  base::ScopeExit guard([&] { runs++; });
  if (leaveEarly) return 1;
  if (keep) guard.release();
  return 2;
}

TEST(ScopeExit, RunsOnceOnEveryWayOutUnlessReleased) {
  struct Case {
    bool leaveEarly, keep;
    int wantRuns;
  } cases[] = {
      {false, false, 1},
      {true, false, 1},
      {false, true, 0},
  };
  for (const auto& c : cases) {
    int runs = 0;
    runGuarded(c.leaveEarly, c.keep, runs);
    EXPECT_EQ(runs, c.wantRuns) << c.leaveEarly << c.keep;
  }
}

// ---- Fd ----

struct Pipe {
  // Stays -1 when pipe() fails, which the tests check first. There is no destructor: each test
  // closes both ends or hands them to an Fd.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) r = fds[0], w = fds[1];
  }
};

TEST(Fd, ClosesWhatItHoldsOnce) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  {
    base::Fd a(p.r);
    {
      base::Fd b(std::move(a));
      EXPECT_FALSE(a);
      EXPECT_EQ(b.get(), p.r);
    }
    EXPECT_FALSE(isOpen(p.r));
    // The number is taken again; the moved-from owner must not close it.
    ASSERT_EQ(::dup2(p.w, p.r), p.r);
  }
  // p.r is now a duplicate of the write end, so it would be closed here if a still believed it
  // owned that number.
  EXPECT_TRUE(isOpen(p.r));
  ::close(p.r);

  base::Fd w(p.w);
  EXPECT_EQ(w.close(), 0);
  EXPECT_FALSE(isOpen(p.w));
  EXPECT_FALSE(w);
  EXPECT_EQ(w.close(), 0);  // nothing held: nothing to close
}

TEST(Fd, AssignmentClosesTheOldAndReleaseKeepsOpen) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  base::Fd a(p.r);
  base::Fd b(p.w);
  // a held the read end: the assignment has to close it before or while taking over the write end.
  a = std::move(b);
  EXPECT_FALSE(isOpen(p.r));
  EXPECT_TRUE(isOpen(p.w));
  EXPECT_EQ(a.get(), p.w);
  a = std::move(a);  // self-assignment keeps it
  EXPECT_TRUE(isOpen(p.w));

  // From here the test owns the number, so reset() has nothing to close and raw is closed by hand.
  int raw = a.release();
  EXPECT_FALSE(a);
  a.reset();
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(Fd, CloseReportsFailure) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  ::close(p.w);
  ::close(p.r);
  base::Fd stale(p.r);  // already closed behind its back
  // Cleared so that the EBADF below can only come from this close().
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

// ---- Dir ----

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the path is copied only afterwards.
    std::string tmpl = ::testing::TempDir() + "base_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    for (const char* name : {"a", "b"}) {
      int fd = ::open((path_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  void TearDown() override {
    // The files go first, as rmdir removes only an empty directory.
    for (const char* name : {"a", "b"}) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  // Reads the stream to its end, so it lists everything only on a stream not yet read. The set
  // makes the comparison independent of the order in which the directory returns its entries.
  std::set<std::string> names(base::Dir& d) {
    std::set<std::string> out;
    while (dirent* e = d.next()) out.insert(e->d_name);
    return out;
  }
  std::string path_;
};

TEST_F(DirTest, ListsAndMoves) {
  const std::set<std::string> want = {".", "..", "a", "b"};
  base::Dir d = base::Dir::open(path_.c_str());
  ASSERT_TRUE(d);
  base::Dir moved(std::move(d));
  EXPECT_FALSE(d);
  EXPECT_EQ(names(moved), want);

  base::Dir other = base::Dir::open(path_.c_str());
  ASSERT_TRUE(other);
  // Noted before the assignment, after which moved no longer refers to this stream.
  const int oldFd = ::dirfd(moved.get());
  moved = std::move(other);
  EXPECT_FALSE(other);
  EXPECT_FALSE(isOpen(oldFd));    // the stream it held is closed
  EXPECT_EQ(names(moved), want);  // a fresh stream, from the start
}

TEST_F(DirTest, OpenFailsWithErrno) {
  errno = 0;
  base::Dir d = base::Dir::open((path_ + "/missing").c_str());
  EXPECT_FALSE(d);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // "a" exists but is a regular file, hence ENOTDIR instead of ENOENT.
  EXPECT_FALSE(base::Dir::open((path_ + "/a").c_str()));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(DirTest, AdoptOwnsTheDescriptor) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    base::Dir d = base::Dir::adopt(base::Fd(fd));
    ASSERT_TRUE(d);
    EXPECT_EQ(::dirfd(d.get()), fd);
    EXPECT_TRUE(isOpen(fd));  // the stream holds it now
    EXPECT_EQ(names(d).count("a"), 1u);
  }
  EXPECT_FALSE(isOpen(fd));

  // A descriptor that is not a directory is closed, and errno tells why.
  int file = ::open((path_ + "/a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  errno = 0;
  EXPECT_FALSE(base::Dir::adopt(base::Fd(file)));
  EXPECT_EQ(errno, ENOTDIR);
  // Closing the rejected descriptor must also leave errno as the failed open set it, which the
  // check above covers.
  EXPECT_FALSE(isOpen(file));
}

}  // namespace
