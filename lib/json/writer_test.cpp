#include "json/writer.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

std::string str(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

TEST(AppendString, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"'/", R"("'/")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours kept
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbb\xbf\xc2\x85", "\"\xef\xbb\xbf\xc2\x85\""},  // BOM and C1 control kept
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(AppendString, InvalidUtf8BecomesOneReplacementPerBadByte) {
  // Every byte that is not part of a well-formed character is replaced on
  // its own, so a cut sequence gives as many replacements as it has bytes.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},                  // lone continuation byte
      {"\x80\x80", R"("\ufffd\ufffd")"},            // each stray continuation on its own
      {"\xbf\x80\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},                      // truncated 2-byte at the end
      {"\xc3(", R"("\ufffd(")"},                    // cut short by ASCII, which is kept
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated 3-byte
      {"a\xe2\x82" "b", R"("a\ufffd\ufffdb")"},  // a hex escape would swallow the b
      {"\xe2(", R"("\ufffd(")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},  // truncated 4-byte
      {"\xf0\x9f", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98z", R"("\ufffd\ufffd\ufffdz")"},
      {"\xf0\x9f\x98\xc3\xa9", "\"\\ufffd\\ufffd\\ufffd\xc3\xa9\""},  // the next character survives
      {"\xe2\x82\xe2\x82\xac", "\"\\ufffd\\ufffd\xe2\x82\xac\""},      // a cut one, then a whole one
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong 2-byte (C0, C1 never valid)
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong 4-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // high surrogate
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},  // low surrogate
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},        // U+D7FF, just below them, kept
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF kept
      {"\xf5\x80", R"("\ufffd\ufffd")"},            // lead bytes above F4
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xfe\xff", R"("\ufffd\ufffd")"},
      {"<\xff>", R"("\u003c\ufffd\u003e")"},
      {"\xe2\x80\xe2\x80\xa8", R"("\ufffd\ufffd\u2028")"},  // a cut sequence before U+2028
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(AppendString, EverySpecialAtEveryPositionOfALongRun) {
  // Safe bytes are skipped sixteen or eight at a time; a byte that needs
  // work must be found wherever it sits in the block, and the bytes around
  // it kept.
  struct Case {
    std::string byte;
    std::string want;
  } cases[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"},   {">", "\\u003e"},
      {"&", "\\u0026"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {std::string("\0", 1), "\\u0000"},
      {"\x80", "\\ufffd"}, {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x82", "\\ufffd\\ufffd"}, {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {" ", " "}, {"!", "!"}, {"~", "~"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (size_t len : {7, 16, 23, 40}) {
      for (size_t pos = 0; pos < len; pos++) {
        const std::string before(pos, 'a'), after(len - 1 - pos, 'b');
        EXPECT_EQ(str(before + c.byte + after), "\"" + before + c.want + after + "\"")
            << "byte " << c.want << " at " << pos << " of " << len;
      }
    }
  }
}

// The text a writer leaves after fill() writes into it.
template <class Fill>
std::string written(Fill fill) {
  std::string out;
  json::Writer w(out);
  fill(w);
  EXPECT_TRUE(w.ok());
  return out;
}

TEST(Writer, Scalars) {
  EXPECT_EQ(written([](json::Writer& w) { w.null(); }), "null");
  EXPECT_EQ(written([](json::Writer& w) { w.boolean(true); }), "true");
  EXPECT_EQ(written([](json::Writer& w) { w.boolean(false); }), "false");
  EXPECT_EQ(written([](json::Writer& w) { w.integer(0); }), "0");
  EXPECT_EQ(written([](json::Writer& w) { w.integer(-42); }), "-42");
  EXPECT_EQ(written([](json::Writer& w) { w.integer(9007199254740993); }), "9007199254740993");
  EXPECT_EQ(written([](json::Writer& w) { w.integer(INT64_MIN); }), "-9223372036854775808");
  EXPECT_EQ(written([](json::Writer& w) { w.string("x<y"); }), R"("x\u003cy")");
}

TEST(Writer, CommasBetweenMembersAndElementsOnly) {
  // A comma goes between two values of one level, never after an opening
  // bracket or a key, and a closed container counts as one value.
  EXPECT_EQ(written([](json::Writer& w) {
              w.beginArray();
              w.beginObject().key("a").integer(1).key("b").beginArray().endArray().key("c").null().endObject();
              w.beginObject().endObject();
              w.integer(1).string("s").beginArray().integer(2).integer(3).endArray();
              w.endArray();
            }),
            R"([{"a":1,"b":[],"c":null},{},1,"s",[2,3]])");
}

TEST(Writer, ArrayWithoutElementsCanBeNull) {
  // The API's lists are null when empty, whether they are members or nested.
  EXPECT_EQ(written([](json::Writer& w) {
              w.beginObject().key("empty").beginArray().endArrayOrNull();
              w.key("full").beginArray().integer(1).integer(2).endArrayOrNull();
              w.key("nested").beginArray().beginArray().endArrayOrNull().endArrayOrNull();
              w.key("plain").beginArray().endArray().endObject();
            }),
            R"({"empty":null,"full":[1,2],"nested":[null],"plain":[]})");
}

TEST(Writer, AppendsAfterExistingText) {
  std::string out = "x=";
  json::Writer w(out);
  w.beginArray().integer(1).endArray();
  EXPECT_EQ(out, "x=[1]");
}

TEST(Writer, Timestamps) {
  struct Case {
    text::Timestamp in;
    std::optional<std::string> want;
  } cases[] = {
      {{1714566896, 123456000, 0}, R"("2024-05-01T12:34:56.123456Z")"},
      {{1714566896, 100000000, 0}, R"("2024-05-01T12:34:56.1Z")"},
      {{1714566896, 0, 0}, R"("2024-05-01T12:34:56Z")"},
      {{1714566896, 999999999, 0}, R"("2024-05-01T12:34:56.999999999Z")"},
      {{1714566896, 0, 19800}, R"("2024-05-01T18:04:56+05:30")"},
      {{1714566896, 0, -12600}, R"("2024-05-01T09:04:56-03:30")"},
      {{253402300800, 0, 0}, std::nullopt},  // year 10000
      {{-62167219201, 0, 0}, std::nullopt},  // year -1
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    w.timestamp(c.in);
    EXPECT_EQ(w.ok(), c.want.has_value()) << out;
    if (c.want) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

TEST(Writer, PgTimestampsInEveryForm) {
  // The common form is copied from the text; every other one is parsed and
  // formatted in full, and must come out the same way.
  struct Case {
    const char* pg;
    bool timestamp;  // the text is one at all
    std::optional<std::string> want;
  } cases[] = {
      {"2024-05-01 12:34:56.123456+00", true, R"("2024-05-01T12:34:56.123456Z")"},
      {"2024-05-01 12:34:56+05:30", true, R"("2024-05-01T12:34:56+05:30")"},
      {"2024-05-01 12:34:56", true, R"("2024-05-01T12:34:56Z")"},  // no offset: UTC
      {"0001-01-01 00:00:00+00 BC", true, R"("0000-01-01T00:00:00Z")"},
      {"10000-01-01 00:00:00+00", true, std::nullopt},  // a time, but not writable
      {"infinity", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    EXPECT_EQ(w.pgTimestamp(c.pg), c.timestamp) << c.pg;
    EXPECT_EQ(w.ok(), c.want.has_value()) << c.pg;
    if (c.want) {
      EXPECT_EQ(out, *c.want) << c.pg;
    }
  }
}

TEST(Writer, AFailedValueFailsTheWholeDocument) {
  std::string out;
  json::Writer w(out);
  w.beginArray().beginObject().key("created_at").timestamp({253402300800, 0, 0}).key("id").integer(1).endObject();
  w.endArray();
  EXPECT_FALSE(w.ok());

  out = "keep";
  EXPECT_FALSE(json::appendTimestamp(out, {253402300800, 0, 0}));
  EXPECT_EQ(out, "keep");
}

#ifndef NDEBUG
// Debug builds check what the writer cannot fix: each of these would send a
// document that is wrong, or whose keys are out of the API's order.
TEST(WriterDeathTest, MisuseIsCaughtInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)(json::Writer&);
  } cases[] = {
      {"keys out of order", [](json::Writer& w) { w.beginObject().key("title").integer(1).key("id"); }},
      {"a key twice", [](json::Writer& w) { w.beginObject().key("id").integer(1).key("id"); }},
      {"upper case sorts first", [](json::Writer& w) { w.beginObject().key("a").null().key("Z"); }},
      {"a key needing an escape", [](json::Writer& w) { w.beginObject().key("a\"b"); }},
      {"a value without its key", [](json::Writer& w) { w.beginObject().integer(1); }},
      {"a key without its value", [](json::Writer& w) { w.beginObject().key("a").endObject(); }},
      {"a key in an array", [](json::Writer& w) { w.beginArray().key("a"); }},
      {"the wrong closing bracket", [](json::Writer& w) { w.beginArray().endObject(); }},
      {"two documents", [](json::Writer& w) { w.integer(1).integer(2); }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          std::string out;
          json::Writer w(out);
          c.misuse(w);
        },
        "") << c.name;
  }
}

TEST(Writer, KeyOrderIsPerObject) {
  // Each object has its own order: a nested object's keys restart, and
  // the outer order goes on after it.
  EXPECT_EQ(written([](json::Writer& w) {
              w.beginObject().key("b").beginObject().key("a").null().key("z").null().endObject();
              w.key("c").null().endObject();
            }),
            R"({"b":{"a":null,"z":null},"c":null})");
}
#endif

}  // namespace
