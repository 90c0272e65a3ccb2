/*
 * Builds multipart bodies as strings around one fixed boundary, runs them through the parser, and
 * compares the resulting text fields, files and errors with expected values. The string helpers
 * nest: a disposition line goes into a part, parts are concatenated, and the close delimiter goes
 * on last. Bodies reach the parser directly in chunks of a chosen size, or through a fake request
 * body and the coroutine that reads a form. The parser is fed until it refuses, then finished, and
 * the form is taken only after both succeed. The tests share a fixture whose teardown looks for
 * leftover files and descriptors, so even a test with few assertions checks cleanup.
 */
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

namespace http {
namespace {

// Must stay above the other namespace-scope strings built from it, such as kCT, because dynamic
// initialization within a source file runs in order of definition.
const std::string kB = "XyZzy-42";

// ---- building bodies ----

std::string disposition(const std::string& params) {
  // The line end is included, so header lines can be joined by plain concatenation, and each extra
  // header passed to the helpers must end in CRLF too.
  return "Content-Disposition: form-data; " + params + "\r\n";
}

// The CRLF after the headers makes the blank line that ends them. The CRLF after the content
// belongs to the next delimiter, not to the value, so the result is complete only when another
// part or the close delimiter follows.
std::string part(const std::string& headers, const std::string& content) {
  return "--" + kB + "\r\n" + headers + "\r\n" + content + "\r\n";
}

std::string textPart(const std::string& name, const std::string& value) {
  return part(disposition("name=\"" + name + "\""), value);
}

std::string filePart(const std::string& name, const std::string& filename, const std::string& content,
                     const std::string& extraHeaders = "") {
  return part(disposition("name=\"" + name + "\"; filename=\"" + filename + "\"") + extraHeaders,
              content);
}

std::string closed(const std::string& parts) { return parts + "--" + kB + "--\r\n"; }

// ---- reading results ----

std::string readAll(int fd) {
  // Reading with pread from explicit offsets leaves the descriptor's own position alone, so a test
  // can still check afterwards that the position is 0. A failed read ends the loop like end of
  // file, so a bad fd yields an empty string.
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    off += n;
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs filesOf(const MultipartForm& f) {
  Pairs out;
  // Files keep their order and duplicate field names, so comparing the pairs checks order as well
  // as content.
  for (const FilePart& p : f.files) out.emplace_back(p.fieldName, readAll(p.fd));
  return out;
}

size_t countOpenFds() {
  // The count also takes in the "." and ".." entries and the descriptor opendir itself uses. These
  // are the same at each call, so only differences between two counts mean anything.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

// Runs a coroutine to its end on a private event loop. run() returns once no work is left, so the
// future is ready by then, and get() rethrows anything the coroutine threw.
template <class T>
T run(Task<T> task) {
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
    // Counted before the test opens anything, as the baseline for the comparison in TearDown.
    fds_ = countOpenFds();
    std::string tmpl = (std::filesystem::temp_directory_path() / "mp-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Runs after the test body's locals are gone, so forms and parsers have already been
    // destroyed. The emptiness check must come before remove_all, which would hide leftover files.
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
    // One more than the body size makes the first chunk cover the whole body and keeps the step
    // above zero. An empty body skips the loop and is judged by finish() alone.
    if (chunk == 0) chunk = body.size() + 1;
    while (ok && !rest.empty()) {
      size_t n = std::min(chunk, rest.size());
      ok = p.feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // A refused feed is not followed by finish(), so the error reported is the one feed() left.
    ok = ok && p.finish();
    if (error) *error = p.error();
    if (!ok) return std::nullopt;
    // The parser dies on return, so the form has to carry its open files out with it.
    return p.take();
  }

  std::optional<MultipartForm> readForm(const std::string& contentType, const std::string& body,
                                        int64_t maxMemory = 20 << 20, int64_t failAt = -1) {
    // The request holds only a pointer to this local reader. That works because run() does not
    // return before the coroutine has finished.
    FakeBody reader(body, failAt);
    Request r;
    r.headers.add("Content-Type", contentType);
    r.body = &reader;
    served_ = 0;
    // Uses the fixture's directory, so files made on this path are covered by the teardown checks
    // as well.
    auto form = run(readMultipartForm(r, maxMemory, dir_));
    served_ = reader.served();
    return form;
  }

  std::string dir_;
  size_t fds_ = 0;
  // Amount of body handed out during the last readForm() call, kept so that tests can tell how far
  // reading went.
  size_t served_ = 0;
};

const std::string kCT = "multipart/form-data; boundary=" + kB;

TEST_F(MultipartTest, ReadsTextAndFilePartsInBodyOrder) {
  // Text and file parts deliberately share the name "skill_file", and "title" occurs twice: the
  // two kinds must be kept apart and duplicates kept in body order.
  std::string body = "preamble to be ignored\r\n" +
                     textPart("title", "My skill") +
                     filePart("skill_file", "notes.md", "# Notes\r\nline two\r\n",
                              "Content-Type: text/markdown\r\n") +
                     textPart("skill_file", "a text field of the same name") +
                     filePart("skill_file", "second.bin", std::string("\0\1\2\r\n--", 7)) +
                     textPart("title", "second title");
  // The epilogue is long enough that a reader that stops at the close delimiter leaves much of it
  // unread, which the served_ check at the end relies on.
  body = closed(body) + "epilogue, ignored" + std::string(200000, 'e');

  auto form = readForm(kCT, body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->values.items(), (Pairs{{"title", "My skill"},
                                         {"skill_file", "a text field of the same name"},
                                         {"title", "second title"}}));
  ASSERT_EQ(form->files.size(), 2u);
  const FilePart* f = form->file("skill_file");
  // Of two files with the same field name, the lookup returns the first. A name used only by text
  // fields gives null, as checked for "title" below.
  ASSERT_EQ(f, &form->files[0]);
  EXPECT_EQ(f->filename, "notes.md");
  EXPECT_EQ(f->header.get("content-type"), "text/markdown");
  // 7 + 2 + 8 + 2 = 19 bytes: both CRLFs of the content count, the one before the next delimiter
  // does not.
  EXPECT_EQ(f->size, 19);
  EXPECT_EQ(readAll(f->fd), "# Notes\r\nline two\r\n");
  EXPECT_EQ(::lseek(f->fd, 0, SEEK_CUR), 0) << "content must be readable from the start";
  EXPECT_TRUE(f->unnamed);
  // The explicit length 7 is needed because the content starts with a NUL byte. It also ends in
  // the first bytes of a delimiter, which must come out as content.
  EXPECT_EQ(readAll(form->files[1].fd), std::string("\0\1\2\r\n--", 7));
  EXPECT_EQ(form->file("title"), nullptr);
  EXPECT_LT(served_, body.size()) << "reading stops at the close delimiter";
}

// Delimiter-like content near every possible chunk edge: splitting the body
// anywhere must give the same form as feeding it whole.
TEST_F(MultipartTest, ChunkEdgesDoNotChangeTheResult) {
  // Near misses for a delimiter: a boundary cut to four characters, a full boundary followed by
  // "X", and one followed by a single dash. The final CR then meets the real delimiter's CRLF, so
  // the parser must hold back bytes and later release them as content.
  const std::string tricky = "a\r\n--" + kB.substr(0, 4) + "\r\n--" + kB + "X\r\n--" + kB + "-x\r";
  std::string body = closed(textPart("t", tricky) + filePart("f", "f.txt", tricky + "\n") +
                            part(disposition("name=\"empty\""), "") + textPart("u", "\r"));
  auto whole = parse(body);
  ASSERT_TRUE(whole);
  const Pairs values{{"t", tricky}, {"empty", ""}, {"u", "\r"}};
  ASSERT_EQ(whole->values.items(), values);
  ASSERT_EQ(filesOf(*whole), (Pairs{{"f", tricky + "\n"}}));

  // Starts at 1 and stops before the size, so neither half is empty and every inner split point is
  // tried.
  for (size_t i = 1; i < body.size(); i++) {
    MultipartParser p(kB, MultipartParser::Limits{1 << 20}, dir_);
    ASSERT_TRUE(p.feed(std::string_view(body).substr(0, i)) && p.feed(std::string_view(body).substr(i)))
        << "split at " << i << ": " << p.error();
    ASSERT_TRUE(p.finish()) << "split at " << i;
    MultipartForm f = p.take();
    ASSERT_EQ(f.values.items(), values) << "split at " << i;
    ASSERT_EQ(filesOf(f), filesOf(*whole)) << "split at " << i;
  }
  // Single-byte feeding puts an edge at every position at once, which the two-piece splits cannot
  // do.
  auto bytewise = parse(body, 1 << 20, 1);
  ASSERT_TRUE(bytewise);
  EXPECT_EQ(bytewise->values.items(), values);
}

TEST_F(MultipartTest, DelimiterLines) {
  const std::string d = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    std::string value;  // of "a", when ok and present
  };
  // In the padding case "a" occurs twice and the lookup gives the first value, "v". The LF cases
  // show that line ends must agree within a body: LF throughout passes, but a CRLF delimiter after
  // LF lines is not taken as one, so the body ends without a close delimiter and is refused.
  const Case cases[] = {
      {"plain", "--" + kB + "\r\n" + d + "\r\nv\r\n--" + kB + "--\r\n", true, "v"},
      {"transport padding", "--" + kB + " \t\r\n" + d + "\r\nv\r\n--" + kB + "\t \r\n" + d +
                                "\r\nw\r\n--" + kB + "-- \r\n", true, "v"},
      {"LF line ends", "--" + kB + "\nContent-Disposition: form-data; name=\"a\"\n\nv\n--" + kB + "--\n",
       true, "v"},
      {"close delimiter at end of body", "--" + kB + "\r\n" + d + "\r\nv\r\n--" + kB + "--", true, "v"},
      {"empty part right after its headers", "--" + kB + "\r\n" + d + "\r\n--" + kB + "--\r\n", true, ""},
      {"no parts at all", "--" + kB + "--\r\n", true, ""},
      {"longer boundary in content", "--" + kB + "\r\n" + d + "\r\nv\r\n--" + kB + "Z\r\n--" + kB + "--",
       true, "v\r\n--" + kB + "Z"},
      {"missing close delimiter", "--" + kB + "\r\n" + d + "\r\nv\r\n--" + kB + "\r\n", false, ""},
      {"body ends in content", "--" + kB + "\r\n" + d + "\r\nv", false, ""},
      {"body ends in headers", "--" + kB + "\r\n" + d, false, ""},
      {"empty body", "", false, ""},
      {"only preamble", "hello\r\n", false, ""},
      {"junk after delimiter", "--" + kB + "\r\n" + d + "\r\nv\r\n--" + kB + " junk\r\n", false, ""},
      {"CRLF delimiter in an LF body", "--" + kB + "\n" + d + "\nv\n--" + kB + "\r\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    auto form = parse(c.body, 1 << 20, 0, &error);
    ASSERT_EQ(form.has_value(), c.ok) << c.what << ": " << error;
    if (form) {
      // A missing field reads as an empty string, so the case without parts and the case with an
      // empty part both expect "".
      EXPECT_EQ(form->values.get("a"), c.value) << c.what;
    }
  }
}

TEST_F(MultipartTest, FileNamesAndDispositions) {
  struct Case {
    std::string params;  // after "form-data; "
    bool isFile;
    std::string filename;
  };
  // Only the last component after "/" is kept: "dir/sub/" gives "sub", and a name of slashes alone
  // gives "/". Backslashes are not separators and stay in the name, although an escaped quote is
  // unescaped. An empty filename makes the part a text field, the same as having no filename.
  const Case cases[] = {
      {"name=\"f\"; filename=\"a/b/c.txt\"", true, "c.txt"},
      {"name=\"f\"; filename=\"C:\\dir\\a b.txt\"", true, "C:\\dir\\a b.txt"},
      {"name=\"f\"; filename=\"///\"", true, "/"},
      {"name=\"f\"; filename=\"dir/sub/\"", true, "sub"},
      {"name=\"f\"; filename=\"q\\\"uote\"", true, "q\"uote"},
      {"name=f; filename=plain.txt", true, "plain.txt"},
      {"NAME=\"f\"; FileName=\"Case.txt\"", true, "Case.txt"},
      {"name=\"f\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt", true, "r\xC3\xA9sum\xC3\xA9.txt"},
      {"name=\"f\"; filename=\"\"", false, ""},
      {"name=\"f\"", false, ""},
  };
  for (const Case& c : cases) {
    auto form = parse(closed(part("Content-Disposition: form-data; " + c.params + "\r\n", "data")));
    ASSERT_TRUE(form) << c.params;
    if (c.isFile) {
      ASSERT_EQ(form->files.size(), 1u) << c.params;
      EXPECT_EQ(form->files[0].filename, c.filename) << c.params;
      EXPECT_EQ(form->values.size(), 0u) << c.params;
    } else {
      EXPECT_TRUE(form->files.empty()) << c.params;
      EXPECT_EQ(form->values.items(), (Pairs{{"f", "data"}})) << c.params;
    }
  }
}

TEST_F(MultipartTest, PartsWithoutAUsableDispositionAreSkipped) {
  // None of the first six parts makes the body fail; their content is passed over. The last part
  // is there to show that parsing resumes properly afterwards and that letter case in the header
  // name and "FORM-DATA" does not matter.
  std::string body = closed(part("", "no headers") +
                            part("Content-Type: text/plain\r\n", "no disposition") +
                            part("Content-Disposition: attachment; name=\"x\"\r\n", "not form-data") +
                            part("Content-Disposition: form-data; filename=\"f.txt\"\r\n", "no name") +
                            part("Content-Disposition: form-data; name=\"\"\r\n", "empty name") +
                            part("Content-Disposition: form-data; name=\r\n", "unparsable") +
                            part("content-disposition: FORM-DATA; name=\"kept\"\r\n", "yes"));
  auto form = parse(body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->values.items(), (Pairs{{"kept", "yes"}}));
  EXPECT_TRUE(form->files.empty());
}

TEST_F(MultipartTest, HeaderLines) {
  struct Case {
    const char* what;
    std::string headers;
    bool ok;
  };
  // A line starting with white space continues the previous one, so it is refused when it comes
  // first and there is nothing to continue. The control-byte literal is split in two because
  // "\x01b" would be read as a single hex escape.
  const Case cases[] = {
      {"folded line", "Content-Disposition: form-data;\r\n name=\"a\"\r\n", true},
      {"value padding", "Content-Disposition:   form-data; name=\"a\"  \r\n", true},
      {"leading white space first", " X: y\r\n" + disposition("name=\"a\""), false},
      {"no colon", "Garbage\r\n" + disposition("name=\"a\""), false},
      {"empty name", ": v\r\n" + disposition("name=\"a\""), false},
      {"control byte", "X: a\x01" "b\r\n" + disposition("name=\"a\""), false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto form = parse(closed(part(c.headers, "v")), 1 << 20, 0, &error);
    ASSERT_EQ(form.has_value(), c.ok) << c.what << ": " << error;
    if (form) {
      EXPECT_EQ(form->values.get("a"), "v") << c.what;
    }
  }
}

TEST_F(MultipartTest, AtMostAThousandParts) {
  auto parts = [](int named, int skipped) {
    std::string s;
    // A part with no headers yields neither a field nor a file. These come first, so with 1 named
    // and 1000 skipped parts the named one is number 1001.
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
  // The disposition is itself a header line, so each part has extra + 1 lines.
  auto text = [&](int extra) { return part(disposition("name=\"t\"") + headers(extra), "v"); };
  auto file = [&](int extra) {
    return part(disposition("name=\"f\"; filename=\"f\"") + headers(extra), "v");
  };
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  // The limit covers the whole body, not one block: 4999 + 1 twice is exactly 10000 and passes. A
  // file part with 5999 + 1 lines leaves 4000, so a text part with 3999 extra lines fits and one
  // with 4000 extra lines makes 10001.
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
  // Fed whole and in pieces, because the limit must fall on the same byte whether the value
  // arrives at once or builds up over many calls.
  for (size_t chunk : {size_t(0), size_t(65521)}) {
    EXPECT_TRUE(parse(closed(textPart("t", std::string(room, 'x'))), 0, chunk));
    std::string error;
    EXPECT_FALSE(parse(closed(textPart("t", std::string(room + 1, 'x'))), 0, chunk, &error));
    EXPECT_EQ(error, "form too large");
  }
  // Two fields: the second gets what the first left.
  const size_t first = 1000;
  // The second name costs another 201, so the sum is 201 + 1000 + 201 + 10484358 = 10485760,
  // exactly 10 MiB. One more byte is refused.
  const size_t second = room - first - 201;
  EXPECT_TRUE(parse(closed(textPart("t", std::string(first, 'x')) + textPart("u", std::string(second, 'y'))), 0));
  EXPECT_FALSE(parse(closed(textPart("t", std::string(first, 'x')) + textPart("u", std::string(second + 1, 'y'))), 0));
}

TEST_F(MultipartTest, HeaderBlockLargerThanWhatIsLeftIsRefused) {
  // The header value alone exceeds the 10 MiB left when maxMemory is 0. The separate error text
  // shows that the block was refused as headers, before any value was read.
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
  // Here the header value is 33 bytes, so headerCost is 400 + 19 + 200 + 33 = 652, and afterFile
  // is 1000 + 10485760 - 201 - 952 = 10485607. File content is not yet subtracted.
  const int64_t afterFile = maxMemory + (10 << 20) - (1 + 200) - (headerCost + 300);
  struct Case {
    const char* what;
    int64_t fileSize;
    int64_t textSize;
    bool ok;
  };
  // The later field "t" costs 201 besides its value. A file of exactly 1000 bytes stays within the
  // file allowance and leaves 10485607 - 1000 - 201 = 10484406 bytes for text. At 1001 bytes it
  // spills, its content costs nothing, and 10485406 bytes fit.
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
      // The reported size is the full content length whether or not the file spilled.
      EXPECT_EQ(form->files.at(0).size, c.fileSize) << c.what;
    }
  }
}

// The in-memory count may go below zero without error; only a later part
// is then refused.
TEST_F(MultipartTest, AllowanceBelowZeroOnlyRefusesLaterParts) {
  const int64_t maxMemory = 1 << 20;
  // The allowance is 11 MiB in total, so after this text and its 201 only 4799 bytes remain. The
  // file's own charges fit in that, but its 1 MiB of content, just small enough to count as in
  // memory, takes the count below zero.
  std::string text = textPart("t", std::string((11 << 20) - 5000, 'x'));
  std::string file = filePart("f", "f", std::string(maxMemory, 'F'));
  EXPECT_TRUE(parse(closed(text + file), maxMemory, 1 << 16));
  // The added field has an empty value, so the cost of its name and entry alone is enough for
  // refusal.
  EXPECT_FALSE(parse(closed(text + file + textPart("u", "")), maxMemory, 1 << 16));
}

TEST_F(MultipartTest, QuotedPrintableIsDecoded) {
  const std::string qp = "Content-Transfer-Encoding: Quoted-Printable\r\n";
  struct Case {
    std::string encoded, decoded;
  };
  // Hex digits may be in either case, and "=" before a line end joins the lines. White space
  // before a line end or the end of the content is dropped. An "=" without two hex digits after it
  // is kept as written rather than refused.
  const Case cases[] = {
      {"caf=C3=A9 and lower =c3=a9", "caf\xC3\xA9 and lower \xC3\xA9"},
      {"soft=\r\nbreak", "softbreak"},
      {"trailing   \r\nwhite space \t\nis dropped  ", "trailing\r\nwhite space\nis dropped"},
      {"a=3Db", "a=b"},
      {"not =escapes =zz =4", "not =escapes =zz =4"},
      {"ends with a soft break=", "ends with a soft break"},
  };
  for (const Case& c : cases) {
    // The same content goes through a text and a file part, fed three bytes at a time so that
    // escapes such as "=C3" and soft breaks get cut between calls.
    auto form = parse(closed(part(disposition("name=\"t\"") + qp, c.encoded) +
                             part(disposition("name=\"f\"; filename=\"f\"") + qp, c.encoded)),
                      1 << 20, 3);
    ASSERT_TRUE(form) << c.encoded;
    EXPECT_EQ(form->values.get("t"), c.decoded);
    ASSERT_EQ(form->files.size(), 1u);
    EXPECT_EQ(readAll(form->files[0].fd), c.decoded);
    // The size counts decoded bytes. The encoding header is removed as well, since it no longer
    // describes the stored content.
    EXPECT_EQ(form->files[0].size, int64_t(c.decoded.size()));
    EXPECT_FALSE(form->files[0].header.has("Content-Transfer-Encoding"));
  }
  auto b64 = parse(closed(part(disposition("name=\"t\"") + "Content-Transfer-Encoding: base64\r\n", "aGk=")));
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->values.get("t"), "aGk=") << "other encodings pass through";
}

// The file-data hook sees exactly what each file part's temporary file gets,
// by part, however the body arrives: delimiter-like content, quoted-
// printable decoding, text fields and skipped parts in between.
TEST_F(MultipartTest, FileDataHookSeesEachFilesContent) {
  // The 70000 extra bytes make the content span many feeds at a chunk size of 4096, on top of the
  // false delimiters.
  const std::string tricky = "a\r\n--" + kB.substr(0, 4) + "\r\n--" + kB + "X\r\n" + std::string(70000, 'q');
  const std::string body =
      closed(textPart("t", "text is not file data") + filePart("f", "a.md", tricky) +
             part("Content-Disposition: attachment; name=\"x\"; filename=\"skipped\"\r\n", "skipped") +
             filePart("f", "b.md", "caf=C3=A9 =\r\nend", "Content-Transfer-Encoding: quoted-printable\r\n") +
             filePart("g", "empty", ""));
  for (size_t chunk : {size_t(0), size_t(1), size_t(5), size_t(4096)}) {
    std::vector<std::string> seen;
    std::vector<std::string> names;
    MultipartParser p(kB, MultipartParser::Limits{20 << 20}, dir_);
    p.setFileDataHook([&](size_t index, const FilePart& part, std::string_view data) {
      // The index matches the position in form.files: text parts and skipped parts use up no
      // number. A file's data may arrive over several calls, so it is appended.
      if (index >= seen.size()) {
        seen.resize(index + 1);
        names.resize(index + 1);
      }
      seen[index] += data;
      names[index] = part.fieldName + "/" + part.filename;
    });
    std::string_view rest = body;
    size_t n = chunk ? chunk : body.size();
    bool ok = true;
    while (ok && !rest.empty()) {
      ok = p.feed(rest.substr(0, std::min(n, rest.size())));
      rest.remove_prefix(std::min(n, rest.size()));
    }
    ASSERT_TRUE(ok && p.finish()) << p.error();
    MultipartForm form = p.take();
    ASSERT_EQ(form.files.size(), 3u);
    // The last file is empty, so the hook may never have been called for it. Resizing gives it an
    // empty entry to compare, and its name is left unchecked.
    seen.resize(3);
    names.resize(3);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(seen[i], readAll(form.files[i].fd)) << "part " << i << ", chunk " << chunk;
    EXPECT_EQ(seen[1], "caf\xC3\xA9 end");
    EXPECT_EQ(names[0], "f/a.md");
    EXPECT_EQ(names[1], "f/b.md");
  }
}

TEST_F(MultipartTest, RequestContentType) {
  const std::string body = closed(textPart("a", "1"));
  struct Case {
    std::string contentType;
    bool ok;
  };
  // The media type and the parameter name match in any letter case, and the boundary may be
  // quoted. A missing or empty boundary is refused from the header alone.
  const Case cases[] = {
      {kCT, true},
      {"Multipart/Form-Data; BOUNDARY=\"" + kB + "\"", true},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=\"\"", false},
      {"multipart/mixed; boundary=" + kB, false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto form = readForm(c.contentType, body);
    ASSERT_EQ(form.has_value(), c.ok) << c.contentType;
    if (form) {
      EXPECT_EQ(form->values.get("a"), "1");
    } else {
      EXPECT_EQ(served_, 0u) << "the body is not read: " << c.contentType;
    }
  }
}

TEST_F(MultipartTest, FailuresReleaseEverything) {
  // With 300000 bytes of file content, both the read error at 200000 and the cut at 250000 strike
  // inside the file, while its temporary file is open and partly written. The teardown checks then
  // show that it was released.
  std::string body = closed(filePart("f", "f.txt", std::string(300000, 'z')) + textPart("a", "1"));
  EXPECT_FALSE(readForm(kCT, body, 20 << 20, 200000)) << "body read error";
  EXPECT_FALSE(readForm(kCT, body.substr(0, 250000))) << "body cut short";

}

// Sets the process's file-size limit for one scope, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The signal is ignored before the limit is lowered, so there is no moment at which a write
    // past the limit could end the process.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starting from a copy keeps the hard limit unchanged. Only the soft limit is lowered, which
    // an unprivileged process may raise again, so the destructor can restore it.
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the steps in reverse, so SIGXFSZ stays ignored until the old limit is back.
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
  // The first file exceeds the 64 KiB limit and gets EFBIG, while the five-byte file after it is
  // written normally with error 0. In the missing directory no file can be made, so both carry
  // ENOENT. The last two cases show that a bad body is still refused after a file has failed.
  const Case cases[] = {
      {"over the file-size limit", dir_, closed(filePart("f", "f.bin", big) + rest), true, {EFBIG, 0}, 300000},
      {"temporary directory missing", missingDir, closed(filePart("f", "f.bin", "x") + rest), true, {ENOENT, ENOENT}, 1},
      {"body cut short after the failure", dir_, filePart("f", "f.bin", big) + textPart("a", "1"), false, {}, 0},
      {"malformed header after the failure", dir_,
       closed(filePart("f", "f.bin", big) + part("broken\r\n", "v")), false, {}, 0},
  };
  for (const Case& c : cases) {
    // The 300000 bytes are below this 1 MiB allowance and still hit the file-size limit, so
    // content that counts as held in memory is written to a temporary file all the same.
    MultipartParser p(kB, MultipartParser::Limits{1 << 20}, c.tempDir);
    bool ok;
    {
      // The limit applies to the whole process, so it is held only while the parser runs and is
      // lifted before assertions may write output of their own.
      ScopedFileSizeLimit limit(64 << 10);
      ok = p.feed(c.body) && p.finish();
    }
    ASSERT_EQ(ok, c.ok) << c.what << ": " << p.error();
    // Being busy is kept for a shared budget that has run out; a failed file must not be reported
    // that way.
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
  // Unlike part(), nothing follows the value, so the parser is left in the middle of it, waiting
  // for more content or a delimiter.
  return "--" + kB + "\r\n" + disposition("name=\"" + name + "\"") + headers + "\r\n" + value;
}

TEST_F(MultipartTest, ParsesInProgressShareTheTextBudget) {
  // Declared before the parsers that point to it, so it is destroyed after them and they can still
  // give back what they hold.
  MemoryBudget budget(8192);
  auto parser = [&] { return MultipartParser(kB, MultipartParser::Limits{1 << 20, &budget}, dir_); };
  struct Case {
    const char* what;
    std::string body;
    bool busy;
  };
  // The stalled parse leaves at most 2192 of the 8192 bytes, so 3000 bytes of value or of headers
  // do not fit and 1000 do. The file case is far larger than the whole budget and passes, because
  // its content is not charged here.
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
    // Each body is well within the parser's own limits, so busy() is what tells a refusal for lack
    // of shared budget from a faulty body.
    EXPECT_EQ(p.busy(), c.busy) << c.what;
  }
  EXPECT_EQ(budget.used(), 0) << "every parse gave back what it took";

  // With the stalled parse gone, the refused body passes.
  MultipartParser p = parser();
  // The same bytes were refused while the other parse held its text, so the refusal depended on
  // the moment and not on the body.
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
    // Moving the form hands the charge over with the text: it is neither counted twice nor given
    // back early by the emptied source.
    EXPECT_EQ(budget.used(), 6);
  }
  EXPECT_EQ(budget.used(), 0);
  {
    MultipartParser p(kB, MultipartParser::Limits{1 << 20, &budget}, dir_);
    ASSERT_TRUE(p.feed(closed(part(disposition("name=\"f\"; filename=\"f\"") + padded, "content"))) &&
                p.finish());
    MultipartForm form = p.take();
    // Only a lower bound is checked: the 5000 bytes of padding have to be part of what is still
    // charged.
    EXPECT_GT(budget.used(), 5000) << "a file part keeps its headers";
  }
  EXPECT_EQ(budget.used(), 0);

  const std::string big = std::string(4000, 'x');
  // The cut at 3000 falls inside the 5000 bytes of padding, so that parse ends before its header
  // block is complete.
  const std::string ways[] = {
      openTextPart("t", "", big),                           // abandoned mid-value
      openTextPart("t", padded, big).substr(0, 3000),       // abandoned mid-headers
      closed(textPart("t", big) + part("broken\r\n", "")),  // refused body
      textPart("t", big),                                   // no close delimiter
  };
  for (const std::string& body : ways) {
    {
      // The inner scope destroys the parser before the budget is read. Results of feed() and
      // finish() are ignored because only the amount given back matters here, whatever the
      // outcome.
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
  // The optional still holds a form after the move, but one without files, so destroying it cannot
  // close descriptors that now belong to moved.
  EXPECT_TRUE(form->files.empty());
  auto other = parse(closed(filePart("h", "c", "3")));
  ASSERT_TRUE(other);
  moved = std::move(*other);  // closes the two files moved holds
  // Reading the content shows that the file taken over is still open after the assignment, and the
  // descriptor count in TearDown would reveal the two replaced files if they had stayed open.
  EXPECT_EQ(filesOf(moved), (Pairs{{"h", "3"}}));
}

}  // namespace
}  // namespace http
