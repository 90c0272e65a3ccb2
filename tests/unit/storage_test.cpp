#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "http/multipart.h"

namespace {

namespace fs = std::filesystem;

TEST(SanitizeFilename, KeepsOnlyTheSafeBaseName) {
  // A wrong answer here would let a client's file name reach outside the
  // storage directory or into another stored name's shape.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"skill.md", "skill.md"},
      {"my skill v2.md", "my_skill_v2.md"},  // spaces become "_"
      {"../../etc/passwd", "passwd"},
      {"a/b/", "b"},  // trailing slashes dropped first
      {"dir/", "dir"},
      {"/", ""},  // nothing safe is left: the upload is refused
      {"///", ""},
      {"", "."},
      {"..", ".."},  // a single element stays one, prefixed by timestamp and owner
      {"C:\\Users\\x.md", "CUsersx.md"},
      {"na\xc3\xafve.md", "nave.md"},  // non-ASCII dropped
      {"a\nb\tc;d|e$f", "abcdef"},
      {"-_.ok", "-_.ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFilename(c.in), c.want) << c.in;
}

TEST(FitStoredName, PendingNameFitsADirectoryEntry) {
  // The pending name is the prefix, up to 19 digits, "_", the Sub, "_" and
  // the file name: it must never pass 255 bytes, and short names are kept.
  const size_t room = 255 - kPendingPrefix.size() - 19 - 2;
  struct Case {
    std::string sub, name;
    std::string wantSub, wantName;  // "" when only the lengths are checked
  } cases[] = {
      {"user", "skill.md", "user", "skill.md"},
      {std::string(10, 's'), std::string(300, 'n') + ".md", std::string(10, 's'),
       std::string(room - 10 - 3, 'n') + ".md"},  // the extension survives the cut
      {std::string(300, 's'), "skill.md", std::string(room - 8, 's'), "skill.md"},
      {std::string(300, 's'), std::string(300, 'n'), std::string(room - room / 2, 's'), std::string(room / 2, 'n')},
      {"u", std::string(300, 'n') + "." + std::string(300, 'e'), "", ""},  // an extension too long to keep
  };
  for (const auto& c : cases) {
    std::string sub = c.sub, name = c.name;
    fitStoredName(sub, name);
    EXPECT_LE(sub.size() + name.size(), room) << c.sub.size() << "+" << c.name.size();
    if (!c.wantName.empty()) {
      EXPECT_EQ(sub, c.wantSub);
      EXPECT_EQ(name, c.wantName);
    }
  }
}

TEST(PathOf, JoinsOnce) {
  EXPECT_EQ(pathOf("uploads", "a.md"), "uploads/a.md");
  EXPECT_EQ(pathOf("uploads/", "a.md"), "uploads/a.md");
  EXPECT_EQ(pathOf("", "a.md"), "a.md");
}

// A storage directory of its own, and a form part holding `content` in a
// temporary file the way the multipart reader leaves it.
class PendingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storage_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (part_.fd >= 0) ::close(part_.fd);
    fs::remove_all(dir_);
  }

  // unnamed: an O_TMPFILE part (linked in), else a named one (copied).
  const http::FilePart& part(const std::string& content, bool unnamed) {
    if (unnamed) {
      part_.fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (part_.fd < 0) return part_;  // the test checks and skips
    } else {
      std::string path = dir_ + "/part";
      part_.fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      ::unlink(path.c_str());
    }
    EXPECT_EQ(::write(part_.fd, content.data(), content.size()), ssize_t(content.size()));
    part_.size = int64_t(content.size());
    part_.unnamed = unnamed;
    return part_;
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string contentOf(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  http::FilePart part_;
};

const std::string kPending = std::string(kPendingPrefix) + "1_u_a.md";

TEST_F(PendingFileTest, EveryWayOutBeforeTheCommitRemovesIt) {
  // Staged only, placed, and placed then certainly rolled back: no name
  // may stay behind, whichever way the part came in.
  for (bool unnamed : {false, true}) {
    for (int placed = 0; placed < 3; placed++) {
      SCOPED_TRACE(testing::Message() << "unnamed " << unnamed << ", placed " << placed);
      const http::FilePart& p = part("# skill\n", unnamed);
      if (p.fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
      {
        PendingFile f;
        ASSERT_EQ(PendingFile::create(f, dir_, "1_u_a.md", p), PendingFile::Create::made);
        EXPECT_EQ(names(), (std::set<std::string>{kPending}));
        if (placed > 0) {
          ASSERT_TRUE(f.place());
          EXPECT_EQ(contentOf("1_u_a.md"), "# skill\n");
        }
        if (placed == 2) {
          f.commitSent();
          f.rolledBack();
        }
      }
      EXPECT_TRUE(names().empty());
      ::close(part_.fd);
      part_.fd = -1;
    }
  }
}

TEST_F(PendingFileTest, AnUnansweredCommitKeepsBothNames) {
  const http::FilePart& p = part("# skill\n", false);
  {
    PendingFile f;
    ASSERT_EQ(PendingFile::create(f, dir_, "1_u_a.md", p), PendingFile::Create::made);
    ASSERT_TRUE(f.place());
    // Until the commit both names are there: the pending one tells the
    // start-up clean-up that the upload is unfinished.
    EXPECT_EQ(names(), (std::set<std::string>{kPending, "1_u_a.md"}));
    f.commitSent();
  }
  // The COMMIT's answer never came here: both names stay for the clean-up.
  EXPECT_EQ(names(), (std::set<std::string>{kPending, "1_u_a.md"}));
  EXPECT_EQ(contentOf("1_u_a.md"), "# skill\n");
}

TEST_F(PendingFileTest, NamesAreTakenExclusively) {
  // An existing pending name is never reused, and place() never replaces
  // an existing stored file.
  std::ofstream(dir_ + "/" + kPending) << "another upload";
  const http::FilePart& p = part("mine", false);
  {
    PendingFile f;
    EXPECT_EQ(PendingFile::create(f, dir_, "1_u_a.md", p), PendingFile::Create::taken);
  }
  EXPECT_EQ(contentOf(kPending), "another upload");  // not removed by a file that was never made

  fs::remove(dir_ + "/" + kPending);
  std::ofstream(dir_ + "/1_u_a.md") << "stored before";
  {
    PendingFile f;
    ASSERT_EQ(PendingFile::create(f, dir_, "1_u_a.md", p), PendingFile::Create::made);
    EXPECT_FALSE(f.place());
  }
  EXPECT_EQ(names(), (std::set<std::string>{"1_u_a.md"}));
  EXPECT_EQ(contentOf("1_u_a.md"), "stored before");
}

TEST_F(PendingFileTest, AMissingDirectoryFails) {
  const http::FilePart& p = part("x", false);
  PendingFile f;
  EXPECT_EQ(PendingFile::create(f, dir_ + "/missing", "1_u_a.md", p), PendingFile::Create::failed);
}

}  // namespace
