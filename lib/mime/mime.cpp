#include "mime/mime.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "text/ascii.h"

namespace mime {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Extension table

struct ExtensionEntry {
  std::string_view extension;  // lower case, with the leading "."
  std::string_view type;
};

constexpr std::array kExtensions{
    ExtensionEntry{".avif", "image/avif"},
    ExtensionEntry{".css", "text/css; charset=utf-8"},
    ExtensionEntry{".gif", "image/gif"},
    ExtensionEntry{".htm", "text/html; charset=utf-8"},
    ExtensionEntry{".html", "text/html; charset=utf-8"},
    ExtensionEntry{".jpeg", "image/jpeg"},
    ExtensionEntry{".jpg", "image/jpeg"},
    ExtensionEntry{".js", "text/javascript; charset=utf-8"},
    ExtensionEntry{".mjs", "text/javascript; charset=utf-8"},
    ExtensionEntry{".json", "application/json"},
    ExtensionEntry{".pdf", "application/pdf"},
    ExtensionEntry{".png", "image/png"},
    ExtensionEntry{".svg", "image/svg+xml"},
    ExtensionEntry{".wasm", "application/wasm"},
    ExtensionEntry{".webp", "image/webp"},
    ExtensionEntry{".xml", "text/xml; charset=utf-8"},
};

// The extension of the last path element, from its last "."; "" without one.
std::string_view extensionOf(std::string_view fileName) {
  std::size_t slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// ---------------------------------------------------------------------------
// Byte patterns

// A byte pattern with its mask: input byte i matches when
// (input[i] & mask[i]) == pattern[i]. An empty mask means every byte must be
// equal. With skipWhitespace, leading white-space bytes of the input are
// passed over before the comparison starts.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  std::string_view type;
};

bool isWhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isTagTerminatingByte(unsigned char c) { return c == 0x20 || c == 0x3E; }

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::size_t leadingWhitespace(std::string_view input) {
  std::size_t s = 0;
  while (s < input.size() && isWhitespaceByte(static_cast<unsigned char>(input[s]))) ++s;
  return s;
}

bool matches(std::string_view input, const Signature& sig) {
  if (input.size() < sig.pattern.size()) return false;
  std::size_t s = sig.skipWhitespace ? leadingWhitespace(input) : 0;
  if (input.size() - s < sig.pattern.size()) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
    unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[p]);
    if ((static_cast<unsigned char>(input[s]) & mask) != static_cast<unsigned char>(sig.pattern[p])) return false;
  }
  return true;
}

template <std::size_t N>
std::string_view firstMatch(std::string_view input, const std::array<Signature, N>& table) {
  for (const Signature& sig : table) {
    if (matches(input, sig)) return sig.type;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Scriptable types: HTML, XML, PDF

// HTML tag openings, compared case-insensitively after leading white space
// and followed by a tag-terminating byte (space or ">").
constexpr std::array kHtmlTags{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Letters match either case (the pattern's 0xDF mask); other bytes exactly.
bool startsWithHtmlTag(std::string_view input, std::string_view tag) {
  std::size_t s = leadingWhitespace(input);
  if (input.size() - s < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p, ++s) {
    unsigned char c = static_cast<unsigned char>(input[s]);
    unsigned char want = static_cast<unsigned char>(tag[p]);
    if (want >= 'A' && want <= 'Z' ? (c & 0xDF) != want : c != want) return false;
  }
  return isTagTerminatingByte(static_cast<unsigned char>(input[s]));
}

constexpr std::array kScriptable{
    Signature{"<?xml", "", true, "text/xml; charset=utf-8"},
    Signature{"%PDF-", "", false, "application/pdf"},
};

std::string_view sniffScriptable(std::string_view input) {
  for (std::string_view tag : kHtmlTags) {
    if (startsWithHtmlTag(input, tag)) return kHtml;
  }
  return firstMatch(input, kScriptable);
}

// PostScript and the byte-order marks of Unicode text.
constexpr std::array kTextual{
    Signature{"%!PS-Adobe-", "", false, "application/postscript"},
    Signature{"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, false, "text/plain; charset=utf-8"},
};

// ---------------------------------------------------------------------------
// Images

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

constexpr std::array kImages{
    Signature{"\0\0\x01\0"sv, "", false, "image/x-icon"},
    Signature{"\0\0\x02\0"sv, "", false, "image/x-icon"},
    Signature{"BM", "", false, "image/bmp"},
    Signature{"GIF87a", "", false, "image/gif"},
    Signature{"GIF89a", "", false, "image/gif"},
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    Signature{"\x89PNG\r\n\x1A\n", "", false, "image/png"},
    Signature{"\xFF\xD8\xFF", "", false, "image/jpeg"},
};

// ---------------------------------------------------------------------------
// Audio and video

constexpr std::array kAudioVideo{
    Signature{"FORM\0\0\0\0AIFF"sv, kRiffMask, false, "audio/aiff"},
    Signature{"ID3", "", false, "audio/mpeg"},
    Signature{"OggS\0"sv, "", false, "application/ogg"},
    Signature{"MThd\0\0\0\x06"sv, "", false, "audio/midi"},
    Signature{"RIFF\0\0\0\0AVI "sv, kRiffMask, false, "video/avi"},
    Signature{"RIFF\0\0\0\0WAVE"sv, kRiffMask, false, "audio/wave"},
    // Sun/NeXT audio; not in the standard's table, recognised in addition.
    Signature{".snd", "", false, "audio/basic"},
};

std::uint32_t bigEndian32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

// An ISO base media file whose leading "ftyp" box names an "mp4" brand, as
// major brand or among the compatible brands.
bool isMp4(std::string_view seq) {
  if (seq.size() < 12) return false;
  std::uint64_t boxSize = bigEndian32(seq);
  if (seq.size() < boxSize || boxSize % 4 != 0) return false;
  if (seq.substr(4, 4) != "ftyp") return false;
  if (seq.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 hold the major brand's version; compatible brands follow.
  for (std::uint64_t read = 16; read < boxSize; read += 4) {
    if (seq.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer that starts at
// seq[at]: one more than the number of leading zero bits of its first byte,
// at most 8.
std::size_t vintLength(std::string_view seq, std::size_t at) {
  constexpr std::size_t maxLength = 8;
  unsigned mask = 0x80;
  std::size_t length = 1;
  while (length < maxLength && length < seq.size() && (static_cast<unsigned char>(seq[at]) & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// "webm" at seq[at], possibly preceded by 0x00 padding bytes.
bool paddedWebmAt(std::string_view seq, std::size_t at) {
  while (at < seq.size() && seq[at] == '\0') ++at;
  return seq.substr(at, 4) == "webm";
}

// An EBML file whose header, within its first 38 bytes, carries a DocType
// element (id 0x4282) with the value "webm".
bool isWebm(std::string_view seq) {
  if (seq.size() < 4 || seq.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t iter = 4; iter < seq.size() && iter < 38; ++iter) {
    if (seq.substr(iter, 2) != "\x42\x82") continue;
    iter += 2;
    if (iter >= seq.size()) return false;
    iter += vintLength(seq, iter);
    if (iter >= seq.size() - 4) return false;
    if (paddedWebmAt(seq, iter)) return true;
  }
  return false;
}

// MP3 frames without an ID3 tag are not recognised: their frame-header check
// is weak enough to claim arbitrary binary data.
std::string_view sniffAudioVideo(std::string_view input) {
  if (std::string_view t = firstMatch(input, kAudioVideo); !t.empty()) return t;
  if (isMp4(input)) return "video/mp4";
  if (isWebm(input)) return "video/webm";
  return {};
}

// ---------------------------------------------------------------------------
// Fonts

// Embedded OpenType: 34 bytes of any value, then "LP".
constexpr char kEotPattern[] =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "LP";
constexpr char kEotMask[] =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\xFF\xFF";
static_assert(sizeof kEotPattern - 1 == 36 && sizeof kEotMask - 1 == 36);

constexpr std::array kFonts{
    Signature{
        {kEotPattern, sizeof kEotPattern - 1}, {kEotMask, sizeof kEotMask - 1}, false, "application/vnd.ms-fontobject"},
    Signature{"\0\x01\0\0"sv, "", false, "font/ttf"},
    Signature{"OTTO", "", false, "font/otf"},
    Signature{"ttcf", "", false, "font/collection"},
    Signature{"wOFF", "", false, "font/woff"},
    Signature{"wOF2", "", false, "font/woff2"},
};

// ---------------------------------------------------------------------------
// Archives and other binary formats

constexpr std::array kArchives{
    Signature{"\x1F\x8B\x08", "", false, "application/x-gzip"},
    Signature{"PK\x03\x04", "", false, "application/zip"},
    Signature{"Rar!\x1A\x07\0"sv, "", false, "application/x-rar-compressed"},
    // WebAssembly module; not in the standard's tables, recognised in addition.
    Signature{"\0asm"sv, "", false, "application/wasm"},
};

bool hasBinaryDataByte(std::string_view input) {
  for (char c : input) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace

std::string_view typeByExtension(std::string_view fileName) {
  std::string_view ext = extensionOf(fileName);
  if (ext.empty()) return {};
  for (const ExtensionEntry& e : kExtensions) {
    if (text::iequals(ext, e.extension)) return e.type;
  }
  return {};
}

std::string sniff(std::string_view data) {
  if (std::string_view t = sniffScriptable(data); !t.empty()) return std::string(t);
  if (std::string_view t = firstMatch(data, kTextual); !t.empty()) return std::string(t);
  if (std::string_view t = firstMatch(data, kImages); !t.empty()) return std::string(t);
  if (std::string_view t = sniffAudioVideo(data); !t.empty()) return std::string(t);
  if (std::string_view t = firstMatch(data, kFonts); !t.empty()) return std::string(t);
  if (std::string_view t = firstMatch(data, kArchives); !t.empty()) return std::string(t);
  if (!hasBinaryDataByte(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace mime
