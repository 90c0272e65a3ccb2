// The quoted-printable content transfer encoding, decoded as it streams.
#pragma once
#include <cstddef>
#include <string>

namespace http {

// Decodes line by line: "=XX" is a byte (hex digits of either case), "=" at
// the end of a line is a soft line break, white space before a line end is
// dropped, and a line end is kept as CRLF or LF as it came. A "=" that does
// not start an escape is taken literally. White space is held back until
// what follows it shows whether it trails its line.
class QuotedPrintableDecoder {
 public:
  // The most white space one line may hold back.
  static constexpr size_t kMaxPendingWhitespace = 64 << 10;

  // Decodes c, appending to out what it settles. false: the white space held
  // back passed kMaxPendingWhitespace.
  bool put(char c, std::string& out);
  // The content ended: what is still held goes to out (trailing white space
  // is dropped), and the decoder starts afresh.
  void finish(std::string& out);

 private:
  void reset();

  std::string ws_;         // pending spaces, tabs and CRs (maybe trailing)
  bool eq_ = false;        // a pending "="
  std::string wsAfterEq_;  // spaces, tabs, CRs after the pending "="
  int hex1_ = -1;          // first hex digit after "=", as a character
};

}  // namespace http
