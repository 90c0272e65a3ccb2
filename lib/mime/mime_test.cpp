/*
 * Feeds byte strings to mime::sniff and file names to mime::typeByExtension and compares the
 * returned types. The sniff tests list their cases in a vector for one helper, and two builders
 * assemble the ftyp boxes and EBML headers. sniff tries its signatures in a fixed order, so a
 * rejected lookalike shows up as one of the two fallbacks, text or binary. Literals with zero
 * bytes carry the s suffix, because a plain literal turned into a std::string ends at its first
 * zero.
 */
#include "mime/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Owns its data, since several inputs are temporaries from the builders; want only views a literal
// and must not view a temporary.
struct Case {
  const char* name;
  std::string data;
  std::string_view want;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// A mismatch is reported under the case's name and the loop goes on, so one run shows all failing
// cases.
void expectSniffs(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(mime::sniff(c.data), c.want) << c.name;
  }
}

// In "<!-->" the first four bytes are the tag and the ">" is its terminator. The white-space case
// skips five bytes before comparing. Markup is tried before the scan for binary bytes, so the zero
// in the last case has no effect.
TEST(Sniff, HtmlTagsFollowedByTerminator) {
  expectSniffs({
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"doctype lower case", "<!doctype html><p>", kHtml},
      {"html", "<html>", kHtml},
      {"head", "<HEAD >", kHtml},
      {"script", "<script>alert(1)</script>", kHtml},
      {"iframe", "<iframe src=x>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div class=a>", kHtml},
      {"font", "<FoNt face=x>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=\"/\">home</a>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>x</title>", kHtml},
      {"b", "<b>bold</b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>text", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"comment closed at once", "<!-->", kHtml},
      {"leading white space", " \t\r\n\f<html>", kHtml},
      {"binary bytes later on", "<html>\0\x01"s, kHtml},
  });
}

// Tab and line feed are skipped before a tag but do not terminate one; only a space or ">" does.
// "<h1" fails on length: three tag bytes plus a terminator need four.
TEST(Sniff, HtmlLookalikesStayText) {
  expectSniffs({
      {"longer tag name", "<htmlx>", kText},
      {"a followed by letter", "<abbr>", kText},
      {"b followed by slash", "<b/>", kText},
      {"tag followed by line feed", "<p\n", kText},
      {"doctype without terminator", "<!DOCTYPE HTML\t", kText},
      {"tag at end of input", "<h1", kText},
      {"comment without terminator", "<!--x-->", kText},
      {"text before tag", "x<html>", kText},
      // Vertical tab is not white space here, and it is a binary byte.
      {"vertical tab before tag", "\v<html>", kBinary},
  });
}

// The UTF-16 inputs contain zero bytes, so they would end up binary if their byte-order mark were
// not matched before the fallback.
TEST(Sniff, XmlPdfPostScriptAndByteOrderMarks) {
  expectSniffs({
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml upper case", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      // Only the markup signatures pass over leading white space.
      {"pdf after white space", " %PDF-1.7\n", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", kText},
      // Markup is looked for at the first byte only, so a BOM hides it.
      {"utf-16le html is text", "\xFF\xFE<\0h\0"s, "text/plain; charset=utf-16le"},
  });
}

// The RIFF size, bytes 4 to 7, is masked out, so 0x24 there still matches. "WEBPXX" differs at
// byte 12, and its zero size bytes then make it binary.
TEST(Sniff, Images) {
  expectSniffs({
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"webp lossless", "RIFF\x24\0\0\0WEBPVP8L"s, "image/webp"},
      {"riff webp without vp", "RIFF\x24\0\0\0WEBPXX"s, kBinary},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
  });
}

TEST(Sniff, AudioAndVideoSignatures) {
  expectSniffs({
      {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"midi with other header length", "MThd\0\0\0\x07\0\x01"s, kBinary},
      {"avi", "RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"sun audio", ".snd\0\0\0\x18"s, "audio/basic"},
  });
}

// An "ftyp" box: size, "ftyp", major brand, its version, compatible brands.
std::string ftyp(std::string_view major, std::string_view version, std::string_view compatible, int declaredSize = -1) {
  std::string body = "ftyp"s + std::string(major) + std::string(version) + std::string(compatible);
  // The size counts its own four bytes: an 8-byte compatible list gives a body of 20 and a size of
  // 24. A negative declaredSize means the true size.
  auto size = static_cast<unsigned>(declaredSize < 0 ? body.size() + 4 : declaredSize);
  // Big-endian, as the sniffer reads it; each cast keeps the low eight bits.
  std::string box{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  return box + body;
}

// A declared size of 20 ends the brand scan after offset 16, so "mp41" at offset 20 is not seen.
// The 22-byte case appends "xx" to make the data long enough, leaving only the multiple-of-4 rule
// to reject it. The 11-byte literal is split because "\x0C" would otherwise take the "f" as
// another hex digit.
TEST(Sniff, Mp4ByItsFtypBox) {
  // The explicit length is needed: without it the string would be empty.
  const std::string v0("\0\0\0\0", 4);
  expectSniffs({
      {"major brand mp42", ftyp("mp42", v0, "isommp42"), "video/mp4"},
      {"compatible brand mp41", ftyp("isom", v0, "iso2mp41"), "video/mp4"},
      {"no mp4 brand", ftyp("qt  ", v0, "qt  "), kBinary},
      // The four bytes after the major brand are its version, not a brand.
      {"mp4 in version slot", ftyp("isom", "mp41", "avc1"), kBinary},
      {"brand beyond box size", ftyp("isom", v0, "avc1mp41", 20), kBinary},
      {"box larger than data", ftyp("mp42", v0, "isom", 64), kBinary},
      {"box size not multiple of 4", ftyp("mp42", v0, "isom", 22) + "xx", kBinary},
      {"shorter than 12 bytes",
       "\0\0\0\x0C"
       "ftypmp4"s,
       kBinary},
  });
}

// An EBML header: magic, header size, EBMLVersion, then `rest`.
std::string ebml(std::string_view rest) {
  // `rest` starts at offset 9. The size byte 0x9F stays the same whatever `rest` holds, as the
  // sniffer does not read it. The closing element matters: a value starting at or after size - 4
  // is rejected, so "webm" may not be the last four bytes.
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s + std::string(rest) + "\x42\x87\x81\x04"s;
}

// In the first case the id is at 9, its one-byte size at 11 and the value at 12. Size byte 0x40
// has one leading zero bit, so two bytes are skipped. Thirty filler bytes move the id to 39, past
// the search limit of 38.
TEST(Sniff, WebmByItsEbmlDocType) {
  expectSniffs({
      {"doc type webm", ebml("\x42\x82\x84webm"), "video/webm"},
      {"after other elements", ebml("\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\x82\x84webm"), "video/webm"},
      {"two-byte size", ebml("\x42\x82\x40\x04webm"), "video/webm"},
      {"zero-padded value", ebml("\x42\x82\x86\0\0webm"s), "video/webm"},
      {"matroska", ebml("\x42\x82\x88matroska"), kBinary},
      {"doc type beyond byte 38", ebml(std::string(30, '\x01') + "\x42\x82\x84webm"), kBinary},
      {"cut short after id", "\x1A\x45\xDF\xA3\x42\x82"s, kBinary},
      {"cut short inside value", "\x1A\x45\xDF\xA3\x42\x82\x84we"s, kBinary},
  });
}

TEST(Sniff, Fonts) {
  // Nonzero filler shows that the mask ignores the first 34 bytes; "LP" must then sit at offsets
  // 34 and 35.
  std::string eot(34, '\x01');
  expectSniffs({
      {"embedded opentype", eot + "LP\x01\0"s, "application/vnd.ms-fontobject"},
      {"embedded opentype cut short", eot + "L", kBinary},
      {"truetype", "\0\x01\0\0\0\x0C\0\x80"s, "font/ttf"},
      {"opentype", "OTTO\0\x0C\0\x80"s, "font/otf"},
      {"collection", "ttcf\0\x01\0\0"s, "font/collection"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
  });
}

TEST(Sniff, ArchivesAndWasm) {
  expectSniffs({
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"gzip without deflate", "\x1F\x8B\x07\0"s, kBinary},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  });
}

// Escape, 0x1B, lies in the gap between the binary ranges ending at 0x1A and starting at 0x1C. Two
// byte-order-mark bytes alone are shorter than the four-byte pattern, and bytes above 0x1F do not
// count as binary.
TEST(Sniff, TextOrBinary) {
  expectSniffs({
      {"empty", "", kText},
      {"ascii", "hello, world\n", kText},
      {"utf-8 with e acute", "caf\xC3\xA9 au lait\n", kText},
      {"escape and form feed are text", "\x1B[31mred\x1B[0m\f\n", kText},
      {"nul", "abc\0def"s, kBinary},
      {"unit separator", "a\x1F", kBinary},
      {"short bom-like prefix", "\xFE\xFF", kText},
  });
}

// ".css" is all extension, as its last dot is at index 0.
TEST(TypeByExtension, TableEntriesIgnoringCase) {
  struct {
    std::string_view name, want;
  } cases[] = {
      {"a.avif", "image/avif"},
      {"style.css", "text/css; charset=utf-8"},
      {"STYLE.CSS", "text/css; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {"x.Gif", "image/gif"},
      {"index.HTM", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/Photo.JpEg", "image/jpeg"},
      {"p.jpg", "image/jpeg"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.MJS", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"doc.pdf", "application/pdf"},
      {"img.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"m.wasm", "application/wasm"},
      {"w.webp", "image/webp"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"v1.2/app.min.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime::typeByExtension(c.name), c.want) << c.name;
  }
}

// The directory is cut off before the dot is sought, so "dir.css/readme" has no extension. "file."
// yields ".", which matches no entry.
TEST(TypeByExtension, NoEntry) {
  for (std::string_view name : {
           "notes.MD"sv,
           "README"sv,
           "a.tar.gz"sv,
           ""sv,
           "file."sv,
           "dir.css/readme"sv,
           "style.css.bak"sv,
           "x.jsx"sv,
           "x.j"sv,
           "css"sv,
       }) {
    EXPECT_EQ(mime::typeByExtension(name), "") << name;
  }
}

}  // namespace
