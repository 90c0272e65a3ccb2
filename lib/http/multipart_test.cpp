// The multipart parser: parts, delimiters, dispositions, header lines, encodings, the request glue.
#include "http/testing/multipart_fixture.h"

namespace http {
namespace {

using namespace multipart_testing;

TEST_F(MultipartTest, ReadsTextAndFilePartsInBodyOrder) {
  std::string body = "preamble to be ignored\r\n" +
                     textPart("title", "My skill") +
                     filePart("skill_file", "notes.md", "# Notes\r\nline two\r\n",
                              "Content-Type: text/markdown\r\n") +
                     textPart("skill_file", "a text field of the same name") +
                     filePart("skill_file", "second.bin", std::string("\0\1\2\r\n--", 7)) +
                     textPart("title", "second title");
  body = closed(body) + "epilogue, ignored" + std::string(200000, 'e');

  auto form = readForm(kCT, body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->values.items(), (Pairs{{"title", "My skill"},
                                         {"skill_file", "a text field of the same name"},
                                         {"title", "second title"}}));
  ASSERT_EQ(form->files.size(), 2u);
  const FilePart* f = form->file("skill_file");
  ASSERT_EQ(f, &form->files[0]);
  EXPECT_EQ(f->filename, "notes.md");
  EXPECT_EQ(f->header.get("content-type"), "text/markdown");
  EXPECT_EQ(f->size, 19);
  EXPECT_EQ(readAll(f->fd), "# Notes\r\nline two\r\n");
  EXPECT_EQ(::lseek(f->fd, 0, SEEK_CUR), 0) << "content must be readable from the start";
  EXPECT_TRUE(f->unnamed);
  EXPECT_EQ(readAll(form->files[1].fd), std::string("\0\1\2\r\n--", 7));
  EXPECT_EQ(form->file("title"), nullptr);
  EXPECT_LT(served_, body.size()) << "reading stops at the close delimiter";
}

// Delimiter-like content near every possible chunk edge: splitting the body
// anywhere must give the same form as feeding it whole.
TEST_F(MultipartTest, ChunkEdgesDoNotChangeTheResult) {
  const std::string tricky = "a\r\n--" + kB.substr(0, 4) + "\r\n--" + kB + "X\r\n--" + kB + "-x\r";
  std::string body = closed(textPart("t", tricky) + filePart("f", "f.txt", tricky + "\n") +
                            part(disposition("name=\"empty\""), "") + textPart("u", "\r"));
  auto whole = parse(body);
  ASSERT_TRUE(whole);
  const Pairs values{{"t", tricky}, {"empty", ""}, {"u", "\r"}};
  ASSERT_EQ(whole->values.items(), values);
  ASSERT_EQ(filesOf(*whole), (Pairs{{"f", tricky + "\n"}}));

  for (size_t i = 1; i < body.size(); i++) {
    MultipartParser p(kB, MultipartParser::Limits{1 << 20}, dir_);
    ASSERT_TRUE(p.feed(std::string_view(body).substr(0, i)) && p.feed(std::string_view(body).substr(i)))
        << "split at " << i << ": " << p.error();
    ASSERT_TRUE(p.finish()) << "split at " << i;
    MultipartForm f = p.take();
    ASSERT_EQ(f.values.items(), values) << "split at " << i;
    ASSERT_EQ(filesOf(f), filesOf(*whole)) << "split at " << i;
  }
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

TEST_F(MultipartTest, QuotedPrintableIsDecoded) {
  const std::string qp = "Content-Transfer-Encoding: Quoted-Printable\r\n";
  struct Case {
    std::string encoded, decoded;
  };
  const Case cases[] = {
      {"caf=C3=A9 and lower =c3=a9", "caf\xC3\xA9 and lower \xC3\xA9"},
      {"soft=\r\nbreak", "softbreak"},
      {"trailing   \r\nwhite space \t\nis dropped  ", "trailing\r\nwhite space\nis dropped"},
      {"a=3Db", "a=b"},
      {"not =escapes =zz =4", "not =escapes =zz =4"},
      {"ends with a soft break=", "ends with a soft break"},
  };
  for (const Case& c : cases) {
    auto form = parse(closed(part(disposition("name=\"t\"") + qp, c.encoded) +
                             part(disposition("name=\"f\"; filename=\"f\"") + qp, c.encoded)),
                      1 << 20, 3);
    ASSERT_TRUE(form) << c.encoded;
    EXPECT_EQ(form->values.get("t"), c.decoded);
    ASSERT_EQ(form->files.size(), 1u);
    EXPECT_EQ(readAll(form->files[0].fd), c.decoded);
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
  std::string body = closed(filePart("f", "f.txt", std::string(300000, 'z')) + textPart("a", "1"));
  EXPECT_FALSE(readForm(kCT, body, 20 << 20, 200000)) << "body read error";
  EXPECT_FALSE(readForm(kCT, body.substr(0, 250000))) << "body cut short";

}

// Sets the process's file-size limit for one scope, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the process.

}  // namespace
}  // namespace http
