#include "json/json.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

TEST(Encode, Scalars) {
  struct Case {
    json::Value in;
    const char* want;
  } cases[] = {
      {json::Value(), "null"},
      {json::Value(true), "true"},
      {json::Value(false), "false"},
      {json::Value(0), "0"},
      {json::Value(-42), "-42"},
      {json::Value(int64_t{9007199254740993}), "9007199254740993"},
      {json::Value(INT64_MIN), "-9223372036854775808"},
      {json::Value("x<y"), R"("x\u003cy")"},
      {json::Value(std::string("s")), R"("s")"},
      {json::Value(std::string_view("v")), R"("v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.in), c.want) << c.want;
}

TEST(Encode, ObjectKeysInByteOrderAndReplaced) {
  json::Value o = json::Value::object();
  o.set("price_cents", 500)
      .set("id", 7)
      .set("owner_email", "a@b.c")
      .set("Title", "upper sorts first")
      .set("_x", true)
      .set("id", 8)  // replaces, keeps one "id"
      .set("\xc3\xa9", 1)
      .set("id_2", 2);
  EXPECT_EQ(json::encode(o),
            R"({"Title":"upper sorts first","_x":true,"id":8,"id_2":2,)"
            R"("owner_email":"a@b.c","price_cents":500,")"
            "\xc3\xa9"
            R"(":1})");
}

TEST(Encode, KeysAreEscaped) {
  json::Value o = json::Value::object();
  o.set("a\"<", 1);
  EXPECT_EQ(json::encode(o), R"({"a\"\u003c":1})");
}

TEST(Encode, NestedAndEmptyContainers) {
  json::Value row = json::Value::object();
  row.set("tags", json::Value::array().push("a").push(json::Value::array()))
      .set("meta", json::Value::object())
      .set("none", json::Value());
  json::Value list = json::Value::array();
  list.push(row).push(1).push(json::Value());
  EXPECT_EQ(json::encode(list), R"([{"meta":{},"none":null,"tags":["a",[]]},1,null])");
}

TEST(Encode, ListThatGotNoElementIsNull) {
  // Lists are built by pushing into a default value: no rows, no array.
  json::Value none;
  json::Value some;
  some.push(1).push(2);
  json::Value doc = json::Value::object();
  doc.set("empty", none).set("full", some);
  EXPECT_EQ(json::encode(doc), R"({"empty":null,"full":[1,2]})");
}

TEST(Encode, WrongKindIsAProgrammingError) {
  json::Value n(5);
  EXPECT_THROW(n.push(1), std::logic_error);
  EXPECT_THROW(n.set("k", 1), std::logic_error);
  json::Value a = json::Value::array();
  EXPECT_THROW(a.set("k", 1), std::logic_error);
}

TEST(Encode, Timestamps) {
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
  for (const auto& c : cases) EXPECT_EQ(json::encode(json::Value(c.in)), c.want);
}

TEST(Encode, BadTimestampAnywhereFailsTheWholeDocument) {
  json::Value row = json::Value::object();
  row.set("created_at", text::Timestamp{253402300800, 0, 0}).set("id", 1);
  json::Value list;
  list.push(row);
  EXPECT_EQ(json::encode(list), std::nullopt);

  std::string out = "keep";
  EXPECT_FALSE(json::append(out, list));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(json::appendTimestamp(out, {253402300800, 0, 0}));
  EXPECT_EQ(out, "keep");
}

TEST(Encode, AppendsAfterExistingText) {
  std::string out = "x=";
  ASSERT_TRUE(json::append(out, json::Value::array().push(1)));
  EXPECT_EQ(out, "x=[1]");
}

}  // namespace
