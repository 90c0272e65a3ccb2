#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A mkstemp template in the system's temporary directory.
std::string scratchTemplate() { return (std::filesystem::temp_directory_path() / "logtest-XXXXXX").string(); }

// Many threads logging at once to each kind of sink: every line arrives
// whole, with the time prefix, exactly once, and each thread's lines in
// their order. Gathered, a thread writes its lines together now and then,
// as a loop does at the end of its rounds, and a plain line among them.
void hammer(int fd, int threads, int perThread, size_t bodyLen, bool gathered = false) {
  logx::setFd(fd);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([=] {
      std::string body(bodyLen, char('a' + t % 26));
      for (int i = 0; i < perThread; i++) {
        std::string message = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + body;
        if (!gathered || i % 50 == 49) {
          logx::line(message);
          continue;
        }
        std::string built(logx::kPrefixSize, ' ');
        built += message;
        built += '\n';
        logx::endGathered(built.data(), built.size());
        if (i % 7 == 0) logx::flushGathered();
      }
      logx::flushGathered();
    });
  }
  for (auto& t : ts) t.join();
  logx::setFd(2);
}

void checkLines(const std::string& text, int threads, int perThread, size_t bodyLen) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t=(\d+) i=(\d+) ([a-z]+)$)");
  std::vector<std::vector<int>> seen(threads, std::vector<int>(perThread, 0));
  std::vector<int> last(threads, -1);
  size_t start = 0;
  int count = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "last line without line feed";
    std::string l = text.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "broken line: " << l.substr(0, 80);
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(m[3].length(), long(bodyLen));
    seen[t][i]++;
    EXPECT_GT(i, last[t]) << "thread " << t << " out of order";
    last[t] = i;
    count++;
    start = nl + 1;
  }
  EXPECT_EQ(count, threads * perThread);
  for (auto& v : seen)
    for (int c : v) EXPECT_EQ(c, 1);
}

TEST(Log, ConcurrentLinesStayWholeInAFile) {
  for (bool gathered : {false, true}) {
    std::string path = scratchTemplate();
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    hammer(fd, 8, 2000, 300, gathered);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    close(fd);
    unlink(path.c_str());
    SCOPED_TRACE(gathered ? "gathered" : "one by one");
    checkLines(text, 8, 2000, 300);
  }
}

// A log file truncated under the running process (rotation by copy and
// truncate) goes on from its new start, with no hole of zero bytes, and
// lines already in a file opened for writing are kept.
TEST(Log, FileLinesAppendAfterExistingTextAndTruncation) {
  std::string path = scratchTemplate();
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old\n", 4), 4);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);  // a writer that does not own the end
  logx::setFd(fd);
  logx::line("first");
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  logx::line("second");
  logx::setFd(2);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(text.size(), 20u + 7u) << "text: " << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.substr(20), "second\n");
}

TEST(Log, ConcurrentLinesStayWholeInAPipe) {
  for (auto [bodyLen, gathered] : {std::pair{size_t(100), false}, std::pair{size_t(9000), false},  // beyond PIPE_BUF
                                   std::pair{size_t(100), true}, std::pair{size_t(1500), true}, std::pair{size_t(9000), true}}) {
    SCOPED_TRACE(std::to_string(bodyLen) + (gathered ? " gathered" : ""));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string text;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    });
    hammer(p[1], 6, 300, bodyLen, gathered);
    close(p[1]);
    reader.join();
    close(p[0]);
    checkLines(text, 6, 300, bodyLen);
  }
}

// A line built in place comes out like one handed over whole.
TEST(Log, LineBuiltInPlaceIsLikeAPlainLine) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  logx::setFd(p[1]);
  std::string built = logx::begin(4);
  built += "in place";  // more than the room asked for
  logx::end(std::move(built));
  logx::line("plain");
  logx::setFd(2);
  close(p[1]);
  char buf[256];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  ASSERT_GT(n, 0);
  std::string text(buf, size_t(n));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} in place\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain\n)")))
      << text;
}

// The prefix is the local time of the process's zone. A zone with a
// half-hour offset far from UTC: a prefix in UTC, or with the offset applied
// the wrong way, cannot match.
TEST(Log, PrefixIsLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  auto localNow = [] {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  std::string before, got, after;
  // A thread of its own: the prefix is cached per thread and second.
  std::thread([&] {
    before = localNow();
    got = logx::prefix();
    after = localNow();
  }).join();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << got;
  EXPECT_TRUE(got == before || got == after) << got << " is not the local time " << before;
}

}  // namespace
