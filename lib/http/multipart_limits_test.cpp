// The multipart parser's bounds: part and header-line counts, the text allowance, file-size limits and the text budget shared by parses in progress.
#include "http/testing/multipart_fixture.h"

namespace http {
namespace {

using namespace multipart_testing;

TEST_F(MultipartTest, AtMostAThousandParts) {
  auto parts = [](int named, int skipped) {
    std::string s;
    for (int i = 0; i < skipped; i++) s += part("", "");
    for (int i = 0; i < named; i++) s += textPart("n", "");
    return closed(s);
  };
  EXPECT_TRUE(parse(parts(1000, 0)));
  EXPECT_FALSE(parse(parts(1001, 0)));
  EXPECT_FALSE(parse(parts(1, 1000))) << "skipped parts count too";
}

TEST_F(MultipartTest, AtMostTenThousandHeaderLines) {
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "X-H: v\r\n";
    return s;
  };
  auto text = [&](int extra) { return part(disposition("name=\"t\"") + headers(extra), "v"); };
  auto file = [&](int extra) {
    return part(disposition("name=\"f\"; filename=\"f\"") + headers(extra), "v");
  };
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"one block of 10000", closed(text(9999)), true},
      {"one block of 10001", closed(text(10000)), false},
      {"lines of all parts add up", closed(text(4999) + text(4999)), true},
      {"text parts over the budget together", closed(text(6000) + text(6000)), false},
      {"file and text parts share it", closed(file(5999) + text(3999)), true},
      {"and refuse later blocks", closed(file(5999) + text(4000)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.body).has_value(), c.ok) << c.what;
}

TEST_F(MultipartTest, TextFieldsShareWhatIsLeftOfTheAllowance) {
  // maxMemory 0 leaves 10 MiB for text; the field "t" costs 1 + 200 first.
  const size_t room = (10 << 20) - 201;
  for (size_t chunk : {size_t(0), size_t(65521)}) {
    EXPECT_TRUE(parse(closed(textPart("t", std::string(room, 'x'))), 0, chunk));
    std::string error;
    EXPECT_FALSE(parse(closed(textPart("t", std::string(room + 1, 'x'))), 0, chunk, &error));
    EXPECT_EQ(error, "form too large");
  }
  // Two fields: the second gets what the first left.
  const size_t first = 1000;
  const size_t second = room - first - 201;
  EXPECT_TRUE(parse(closed(textPart("t", std::string(first, 'x')) + textPart("u", std::string(second, 'y'))), 0));
  EXPECT_FALSE(parse(closed(textPart("t", std::string(first, 'x')) + textPart("u", std::string(second + 1, 'y'))), 0));
}

TEST_F(MultipartTest, HeaderBlockLargerThanWhatIsLeftIsRefused) {
  std::string huge = "X-Big: " + std::string((10 << 20) + 1, 'h') + "\r\n";
  std::string error;
  EXPECT_FALSE(parse(closed(part(huge + disposition("name=\"a\""), "v")), 0, 1 << 20, &error));
  EXPECT_EQ(error, "part headers too large");
}

// File content that fits the file allowance counts as held in memory and so
// reduces what is left for later text; larger content spills and does not.
TEST_F(MultipartTest, FileContentInMemoryCountsAgainstLaterText) {
  const int64_t maxMemory = 1000;
  const std::string fileHeaders = disposition("name=\"f\"; filename=\"f\"");
  // Cost of the file part's header map: 400 + name + 200 + value.
  const int64_t headerCost = 400 + 19 + 200 + (int64_t(fileHeaders.size()) - 19 - 2 - 2);
  const int64_t afterFile = maxMemory + (10 << 20) - (1 + 200) - (headerCost + 300);
  struct Case {
    const char* what;
    int64_t fileSize;
    int64_t textSize;
    bool ok;
  };
  const Case cases[] = {
      {"in memory, text fits", maxMemory, afterFile - maxMemory - 201, true},
      {"in memory, text one byte over", maxMemory, afterFile - maxMemory - 200, false},
      {"spilled, same text fits", maxMemory + 1, afterFile - 201, true},
      {"spilled, text one byte over", maxMemory + 1, afterFile - 200, false},
  };
  for (const Case& c : cases) {
    std::string body = closed(part(fileHeaders, std::string(size_t(c.fileSize), 'F')) +
                              textPart("t", std::string(size_t(c.textSize), 'x')));
    auto form = parse(body, maxMemory, 1 << 16);
    ASSERT_EQ(form.has_value(), c.ok) << c.what;
    if (form) {
      EXPECT_EQ(form->files.at(0).size, c.fileSize) << c.what;
    }
  }
}

// The in-memory count may go below zero without error; only a later part
// is then refused.
TEST_F(MultipartTest, AllowanceBelowZeroOnlyRefusesLaterParts) {
  const int64_t maxMemory = 1 << 20;
  std::string text = textPart("t", std::string((11 << 20) - 5000, 'x'));
  std::string file = filePart("f", "f", std::string(maxMemory, 'F'));
  EXPECT_TRUE(parse(closed(text + file), maxMemory, 1 << 16));
  EXPECT_FALSE(parse(closed(text + file + textPart("u", "")), maxMemory, 1 << 16));
}

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_;
  sighandler_t oldHandler_;
};

// A temporary file that cannot be made or written is the server's trouble,
// not the body's: the part carries the errno, loses its content and fd, and
// the parse goes on to judge the rest of the body.
TEST_F(MultipartTest, FailedTemporaryFilesMarkTheirPartOnly) {
  const std::string big(300000, 'z');
  const std::string missingDir = (std::filesystem::path(dir_) / "missing").string();
  struct Case {
    const char* what;
    std::string tempDir;
    std::string body;
    bool ok;
    std::vector<int> writeErrors;  // per file part, when ok
    int64_t firstSize;             // of the first file part, when ok
  };
  const std::string rest = textPart("a", "1") + filePart("g", "g.txt", "small");
  const Case cases[] = {
      {"over the file-size limit", dir_, closed(filePart("f", "f.bin", big) + rest), true, {EFBIG, 0}, 300000},
      {"temporary directory missing", missingDir, closed(filePart("f", "f.bin", "x") + rest), true, {ENOENT, ENOENT}, 1},
      {"body cut short after the failure", dir_, filePart("f", "f.bin", big) + textPart("a", "1"), false, {}, 0},
      {"malformed header after the failure", dir_,
       closed(filePart("f", "f.bin", big) + part("broken\r\n", "v")), false, {}, 0},
  };
  for (const Case& c : cases) {
    MultipartParser p(kB, MultipartParser::Limits{1 << 20}, c.tempDir);
    bool ok;
    {
      ScopedFileSizeLimit limit(64 << 10);
      ok = p.feed(c.body) && p.finish();
    }
    ASSERT_EQ(ok, c.ok) << c.what << ": " << p.error();
    EXPECT_FALSE(p.busy()) << c.what;
    if (!ok) continue;
    MultipartForm form = p.take();
    EXPECT_EQ(form.values.items(), (Pairs{{"a", "1"}})) << c.what;
    ASSERT_EQ(form.files.size(), c.writeErrors.size()) << c.what;
    for (size_t i = 0; i < form.files.size(); i++) {
      const FilePart& f = form.files[i];
      EXPECT_EQ(f.writeError, c.writeErrors[i]) << c.what << ", part " << i;
      if (f.writeError) {
        EXPECT_EQ(f.fd, -1) << c.what;
      } else {
        EXPECT_EQ(readAll(f.fd), "small") << c.what;
      }
    }
    EXPECT_EQ(form.files[0].size, c.firstSize) << c.what << ": the lost content is still counted";
  }
}

// ---- the shared text budget ----

std::string openTextPart(const std::string& name, const std::string& headers, const std::string& value) {
  return "--" + kB + "\r\n" + disposition("name=\"" + name + "\"") + headers + "\r\n" + value;
}

TEST_F(MultipartTest, ParsesInProgressShareTheTextBudget) {
  MemoryBudget budget(8192);
  auto parser = [&] { return MultipartParser(kB, MultipartParser::Limits{1 << 20, &budget}, dir_); };
  struct Case {
    const char* what;
    std::string body;
    bool busy;
  };
  const Case cases[] = {
      {"text value beyond what is left", closed(textPart("t", std::string(3000, 'y'))), true},
      {"header block beyond what is left", closed(part(disposition("name=\"t\"") + "X-Pad: " +
                                                       std::string(3000, 'p') + "\r\n", "v")), true},
      {"text that fits what is left", closed(textPart("t", std::string(1000, 'y'))), false},
      {"file content is not text", closed(filePart("f", "f.bin", std::string(100000, 'F'))), false},
  };
  for (const Case& c : cases) {
    // A stalled parse holds the text it has read so far.
    MultipartParser stalled = parser();
    ASSERT_TRUE(stalled.feed(openTextPart("held", "", std::string(6000, 'x'))));
    ASSERT_GE(budget.used(), 6000) << c.what;

    MultipartParser p = parser();
    bool ok = p.feed(c.body) && p.finish();
    EXPECT_EQ(ok, !c.busy) << c.what << ": " << p.error();
    EXPECT_EQ(p.busy(), c.busy) << c.what;
  }
  EXPECT_EQ(budget.used(), 0) << "every parse gave back what it took";

  // With the stalled parse gone, the refused body passes.
  MultipartParser p = parser();
  EXPECT_TRUE(p.feed(cases[0].body) && p.finish()) << p.error();
}

// The text stays taken while the form that holds it lives, and every way out
// gives it back; header blocks are given back unless a file part keeps them.
TEST_F(MultipartTest, TextBudgetIsHeldByTheFormAndGivenBackOnEveryWayOut) {
  MemoryBudget budget(1 << 20);
  const Pairs none;
  const std::string padded = "X-Pad: " + std::string(5000, 'p') + "\r\n";
  {
    MultipartParser p(kB, MultipartParser::Limits{1 << 20, &budget}, dir_);
    ASSERT_TRUE(p.feed(closed(part(disposition("name=\"t\"") + padded, "value"))) && p.finish());
    MultipartForm form = p.take();
    EXPECT_EQ(budget.used(), 1 + 5) << "the name and value of a text field, not its headers";
    MultipartForm moved = std::move(form);
    EXPECT_EQ(budget.used(), 6);
  }
  EXPECT_EQ(budget.used(), 0);
  {
    MultipartParser p(kB, MultipartParser::Limits{1 << 20, &budget}, dir_);
    ASSERT_TRUE(p.feed(closed(part(disposition("name=\"f\"; filename=\"f\"") + padded, "content"))) &&
                p.finish());
    MultipartForm form = p.take();
    EXPECT_GT(budget.used(), 5000) << "a file part keeps its headers";
  }
  EXPECT_EQ(budget.used(), 0);

  const std::string big = std::string(4000, 'x');
  const std::string ways[] = {
      openTextPart("t", "", big),                           // abandoned mid-value
      openTextPart("t", padded, big).substr(0, 3000),       // abandoned mid-headers
      closed(textPart("t", big) + part("broken\r\n", "")),  // refused body
      textPart("t", big),                                   // no close delimiter
  };
  for (const std::string& body : ways) {
    {
      MultipartParser p(kB, MultipartParser::Limits{1 << 20, &budget}, dir_);
      p.feed(body);
      p.finish();
    }
    EXPECT_EQ(budget.used(), 0) << body.substr(0, 80);
  }
}

TEST_F(MultipartTest, TakenFormOwnsItsFiles) {
  auto form = parse(closed(filePart("f", "a", "1") + filePart("g", "b", "2")));
  ASSERT_TRUE(form);
  MultipartForm moved = std::move(*form);
  EXPECT_TRUE(form->files.empty());
  auto other = parse(closed(filePart("h", "c", "3")));
  ASSERT_TRUE(other);
  moved = std::move(*other);  // closes the two files moved holds
  EXPECT_EQ(filesOf(moved), (Pairs{{"h", "3"}}));
}

}  // namespace
}  // namespace http
