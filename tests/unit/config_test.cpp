/*
 * Runs LoadConfig against a controlled environment and .env file, and tests parseTrustedProxies
 * and isTrustedPeer directly. LoadConfigTest starts each test in an empty directory with the
 * variables unset; the test then sets variables or writes .env, loads, and compares the settings
 * or the error text. Environment and working directory belong to the whole process, so these tests
 * cannot run in parallel threads. Within a test a variable stays set from one load to the next,
 * including those LoadConfig takes from .env, so loops overwrite it and later sections unset it.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

// LoadConfig's answer as (record, error): the record of a success with "",
// or an empty record with the error's text.
std::pair<Config, std::string> load() {
  auto loaded = LoadConfig();
  // The record handed back with an error is a default Config made here, so its fields tell nothing
  // about how far LoadConfig got.
  if (!loaded) return {Config{}, loaded.error().text};
  return {*loaded, ""};
}

// Runs each test in a fresh working directory (so ".env" is under the test's
// control) with the configuration variables unset; restores both afterwards.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // A variable that a test or its .env file sets must be in this list, or its value would leak
    // into the tests that follow. PGSSLMODE is here because a .env file below exports it.
    for (const char* name :
         {"PORT", "DATABASE_URL", "STORAGE_DIR", "DEV_MODE", "TRUSTED_PROXIES", "ALLOWED_ORIGINS", "PGSSLMODE",
          "BIND_ADDR", "ADMIN_ADDR", "DRAIN_SECONDS", "LOOP_PACKING"}) {
      const char* v = getenv(name);
      // Copied before unsetenv, as getenv's pointer need not stay valid after it. nullopt keeps
      // "was not set" apart from "was set to nothing", so that TearDown can restore either.
      saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // Step out of the temporary directory before deleting it, so the process is not left with a
    // working directory that no longer exists.
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
  }

  // The relative path lands in the test's own directory because SetUp has changed into it. The
  // temporary stream closes at the end of the statement, so the content is written out before the
  // next load reads it.
  static void writeDotenv(const std::string& content) {
    std::ofstream(".env", std::ios::binary) << content;
  }

  std::filesystem::path dir_, oldCwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LoadConfigTest, DefaultsWithOnlyDatabaseURL) {
  setenv("DATABASE_URL", "postgres://db", 1);
  auto [cfg, err] = load();
  EXPECT_EQ(err, "");
  EXPECT_EQ(cfg.Port, "8080");
  EXPECT_EQ(cfg.DatabaseURL, "postgres://db");
  EXPECT_EQ(cfg.StorageDir, "uploads");
  EXPECT_FALSE(cfg.DevMode);
  EXPECT_EQ(cfg.TrustedProxies, parseTrustedProxies("127.0.0.0/8,::1/128"));
}

TEST_F(LoadConfigTest, MissingDatabaseURLIsAnError) {
  // Valid values for the other settings, so that the missing database URL is the one thing left to
  // complain about.
  setenv("PORT", "9000", 1);
  setenv("DEV_MODE", "true", 1);
  setenv("DATABASE_URL", "", 1);  // empty counts as unset
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "DATABASE_URL is required");
}

TEST_F(LoadConfigTest, DevModeOnlyForTrueInAnyCase) {
  setenv("DATABASE_URL", "postgres://db", 1);
  // Letter case is ignored but nothing else is: a blank before or after the word, or one letter
  // more, leaves the mode off.
  const std::map<std::string, bool> cases = {
      {"true", true},   {"TRUE", true},  {"True", true},    {"tRUE", true},
      {"1", false},     {"yes", false},  {"on", false},     {"false", false},
      {"", false},      {" true", false}, {"true ", false}, {"truee", false},
  };
  for (const auto& [text, on] : cases) {
    SCOPED_TRACE("DEV_MODE=\"" + text + "\"");
    setenv("DEV_MODE", text.c_str(), 1);
    EXPECT_EQ(load().first.DevMode, on);
  }
}

TEST_F(LoadConfigTest, DevModeTextOtherThanTrueOrFalseIsNamedInAWarning) {
  setenv("DATABASE_URL", "postgres://db", 1);
  const std::string tail = " is neither true nor false; development mode is off";
  // (DEV_MODE text or nullptr for unset, the warnings wanted)
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {nullptr, {}},
      {"", {}},  // empty counts as unset
      {"true", {}},
      {"TRUE", {}},
      {"false", {}},
      {"FALSE", {}},
      {"fAlSe", {}},
      {"yes", {"warning: DEV_MODE=\"yes\"" + tail}},
      {"1", {"warning: DEV_MODE=\"1\"" + tail}},
      {"off", {"warning: DEV_MODE=\"off\"" + tail}},
      {"false ", {"warning: DEV_MODE=\"false \"" + tail}},  // blanks are not trimmed
      {" true", {"warning: DEV_MODE=\" true\"" + tail}},
      {"say \"on\"\n", {"warning: DEV_MODE=\"say \\\"on\\\"\\n\"" + tail}},  // quoted, escaped
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text ? "DEV_MODE=\"" + std::string(text) + "\"" : "DEV_MODE unset");
    // nullptr stands for an unset variable and must not reach setenv, which needs a string.
    if (text) setenv("DEV_MODE", text, 1);
    else unsetenv("DEV_MODE");
    auto [cfg, err] = load();
    EXPECT_EQ(err, "");
    // Compares the whole list, so a needless warning fails as well as a missing one. Odd text is
    // no error: the load succeeds and the mode stays off.
    EXPECT_EQ(cfg.Warnings, want);
  }
}

TEST_F(LoadConfigTest, DotenvFillsInWhatTheEnvironmentLacks) {
  setenv("PORT", "", 1);  // present though empty: the file must not replace it
  setenv("STORAGE_DIR", "/env/dir", 1);
  writeDotenv(
      "PORT=9000\nSTORAGE_DIR=/file/dir\nDATABASE_URL=postgres://file\n"
      "DEV_MODE=true   # on\nexport PGSSLMODE=disable\n");
  auto [cfg, err] = load();
  EXPECT_EQ(err, "");
  // The empty PORT blocks the file's 9000 and then counts as unset, which leaves the default.
  EXPECT_EQ(cfg.Port, "8080");
  EXPECT_STREQ(getenv("PORT"), "");
  EXPECT_EQ(cfg.StorageDir, "/env/dir");
  EXPECT_EQ(cfg.DatabaseURL, "postgres://file");
  // Holds only if the blanks and the "# on" after the value are cut off, since "true   # on" would
  // not match true.
  EXPECT_TRUE(cfg.DevMode);
  // Entries from the file are put into the process environment, where code other than LoadConfig
  // can read them; the word "export" is not part of the name.
  EXPECT_STREQ(getenv("PGSSLMODE"), "disable");
}

TEST_F(LoadConfigTest, MalformedDotenvSetsNothing) {
  writeDotenv("DATABASE_URL=postgres://file\nPORT=9000\nBAD-NAME=1\n");
  auto [cfg, err] = load();
  // The good DATABASE_URL line comes before the bad one and still has no effect, so the file must
  // be accepted as a whole before any of it is applied.
  EXPECT_EQ(err, "DATABASE_URL is required");
  EXPECT_EQ(getenv("PORT"), nullptr);

  // With the URL in the environment the same malformed file does not make the load fail; its PORT
  // is still ignored.
  setenv("DATABASE_URL", "postgres://env", 1);
  auto [cfg2, err2] = load();
  EXPECT_EQ(err2, "");
  EXPECT_EQ(cfg2.Port, "8080");
}

TEST_F(LoadConfigTest, TrustedProxiesSettingAndItsError) {
  setenv("DATABASE_URL", "postgres://db", 1);
  setenv("TRUSTED_PROXIES", " 10.0.0.0/8 , fd00::1 ", 1);
  auto [cfg, err] = load();
  EXPECT_EQ(err, "");
  // Blanks around entries are dropped, and an address without a prefix length means that single
  // host, here /128.
  EXPECT_EQ(cfg.TrustedProxies, parseTrustedProxies("10.0.0.0/8,fd00::1/128"));

  setenv("TRUSTED_PROXIES", "10.0.0.0/8, 10.0.0.0/33", 1);
  auto [bad, badErr] = load();
  // The message quotes just the offending entry, trimmed, and not the whole list; 33 is more than
  // the 32 bits of an IPv4 address.
  EXPECT_EQ(badErr, "invalid TRUSTED_PROXIES entry \"10.0.0.0/33\"");
  EXPECT_EQ(bad.DatabaseURL, "");
}

TEST_F(LoadConfigTest, ListenerAndDrainSettings) {
  setenv("DATABASE_URL", "postgres://db", 1);
  {
    auto [cfg, err] = load();
    EXPECT_EQ(err, "");
    EXPECT_EQ(cfg.BindAddr, "");  // all interfaces
    EXPECT_TRUE(cfg.AdminEnabled);
    EXPECT_EQ(cfg.AdminHost, "127.0.0.1");
    EXPECT_EQ(cfg.AdminPort, "9090");
    EXPECT_EQ(cfg.DrainSeconds, 30);
  }
  struct Admin {
    const char* text;
    bool enabled;
    const char* host;
    const char* port;
  };
  // The host comes back without its IPv6 brackets, and ":9191" gives an empty host with the
  // listener still enabled.
  const Admin admins[] = {
      {"", true, "127.0.0.1", "9090"},  // empty counts as unset
      {"off", false, "", ""},
      {"127.0.0.1:9191", true, "127.0.0.1", "9191"},
      {":9191", true, "", "9191"},
      {"[::1]:9191", true, "::1", "9191"},
      {"10.0.0.5:http", true, "10.0.0.5", "http"},  // the port is judged when it binds
  };
  for (const Admin& c : admins) {
    SCOPED_TRACE(std::string("ADMIN_ADDR=") + c.text);
    setenv("ADMIN_ADDR", c.text, 1);
    auto [cfg, err] = load();
    EXPECT_EQ(err, "");
    EXPECT_EQ(cfg.AdminEnabled, c.enabled);
    EXPECT_EQ(cfg.AdminHost, c.host);
    EXPECT_EQ(cfg.AdminPort, c.port);
  }
  // "off" is matched in lower case only, an IPv6 host needs brackets so that its colons are not
  // taken for the port's, and neither "[]" nor an empty port is accepted.
  for (const char* text : {"127.0.0.1", "::1:9090", "[::1]", "[]:9090", "host:", "OFF", "[::1:9090"}) {
    SCOPED_TRACE(std::string("ADMIN_ADDR=") + text);
    setenv("ADMIN_ADDR", text, 1);
    auto [cfg, err] = load();
    EXPECT_EQ(err, std::string("invalid ADMIN_ADDR \"") + text + "\" (host:port or off)");
    EXPECT_EQ(cfg.DatabaseURL, "");
  }
  // The last bad text would make each later load in this test fail.
  unsetenv("ADMIN_ADDR");

  // Digits are read as decimal, so "007" is 7. The limits seen here are 0 and 999999; the next
  // number, 1000000, is refused below.
  const std::pair<const char*, int> drains[] = {{"", 30}, {"0", 0}, {"5", 5}, {"007", 7}, {"999999", 999999}};
  for (const auto& [text, seconds] : drains) {
    SCOPED_TRACE(std::string("DRAIN_SECONDS=") + text);
    setenv("DRAIN_SECONDS", text, 1);
    auto [cfg, err] = load();
    EXPECT_EQ(err, "");
    EXPECT_EQ(cfg.DrainSeconds, seconds);
  }
  for (const char* text : {"-1", "1.5", "ten", " 5", "5 ", "1000000", "+5"}) {
    SCOPED_TRACE(std::string("DRAIN_SECONDS=") + text);
    setenv("DRAIN_SECONDS", text, 1);
    EXPECT_EQ(load().second, std::string("invalid DRAIN_SECONDS \"") + text + "\" (whole seconds)");
  }
  unsetenv("DRAIN_SECONDS");

  // Unlike DEV_MODE, which only warns about text it does not know, this setting refuses it with an
  // error. It is on by default.
  const std::pair<const char*, bool> packings[] = {{"", true}, {"true", true}, {"TRUE", true}, {"false", false},
                                                  {"False", false}};
  for (const auto& [text, on] : packings) {
    SCOPED_TRACE(std::string("LOOP_PACKING=") + text);
    setenv("LOOP_PACKING", text, 1);
    auto [cfg, err] = load();
    EXPECT_EQ(err, "");
    EXPECT_EQ(cfg.LoopPacking, on);
  }
  for (const char* text : {"yes", "0", "off", " true"}) {
    SCOPED_TRACE(std::string("LOOP_PACKING=") + text);
    setenv("LOOP_PACKING", text, 1);
    EXPECT_EQ(load().second, std::string("invalid LOOP_PACKING \"") + text + "\" (true or false)");
  }
  unsetenv("LOOP_PACKING");

  // A bare address without a port, so "::1" needs no brackets but may have them. "[]" stays as it
  // is: stripped to "" it would mean all interfaces.
  for (const auto& [text, addr] : std::vector<std::pair<const char*, const char*>>{
           {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "::1"}, {"[]", "[]"}}) {
    SCOPED_TRACE(std::string("BIND_ADDR=") + text);
    setenv("BIND_ADDR", text, 1);
    EXPECT_EQ(load().first.BindAddr, addr);
  }
}

TEST(ParseTrustedProxies, RejectsInvalidEntries) {
  for (const char* text :
       {"", " ", "x", "localhost", "1.2.3", "1.2.3.4.5", "10.0.0.0/", "10.0.0.0/33", "::/129",
        "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/0008", "10.0.0.1/8/8", "10.0.0.1,,::1",
        "10.0.0.1,", "10.0.0.1 10.0.0.2", "fe80::1%eth0", "[::1]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTrustedProxies(text), std::nullopt);
  }
}

TEST(IsTrustedPeer, TableOfRangesAndHosts) {
  struct Case {
    const char* ranges;
    const char* host;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.0/8,::1/128", "127.0.0.1", true},
      {"127.0.0.0/8,::1/128", "127.255.0.9", true},
      {"127.0.0.0/8,::1/128", "::1", true},
      {"127.0.0.0/8,::1/128", "::ffff:127.0.0.1", true},  // v4-mapped counts as v4
      {"127.0.0.0/8,::1/128", "128.0.0.1", false},
      {"127.0.0.0/8,::1/128", "::2", false},
      {"127.0.0.0/8,::1/128", "::ffff:10.0.0.1", false},
      {"127.0.0.0/8,::1/128", "localhost", false},
      {"127.0.0.0/8,::1/128", "", false},
      {"10.0.0.0/8, 192.168.1.7 ,fd00::/8", "10.200.3.4", true},
      {"10.0.0.0/8, 192.168.1.7 ,fd00::/8", "192.168.1.7", true},
      {"10.0.0.0/8, 192.168.1.7 ,fd00::/8", "192.168.1.8", false},
      {"10.0.0.0/8, 192.168.1.7 ,fd00::/8", "fd12::1", true},
      {"10.0.0.0/8, 192.168.1.7 ,fd00::/8", "fe80::1", false},
      {"192.168.0.0/23", "192.168.1.255", true},  // prefix inside a byte
      {"192.168.0.0/23", "192.168.2.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the range are ignored
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ranges) + " / " + c.host);
    auto ranges = parseTrustedProxies(c.ranges);
    ASSERT_TRUE(ranges);
    EXPECT_EQ(isTrustedPeer(*ranges, c.host), c.trusted);
  }
}

}  // namespace
