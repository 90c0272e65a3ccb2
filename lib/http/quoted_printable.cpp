/*
 * Decodes one character at a time, holding back whatever the next one may still change. The state
 * moves from plain text to a pending "=" and then to "=" with one hex digit; reset returns it to
 * plain text once the held part is settled.
 */
#include "http/quoted_printable.h"

#include "text/ascii.h"

namespace http {

void QuotedPrintableDecoder::reset() {
  ws_.clear();
  eq_ = false;
  wsAfterEq_.clear();
  hex1_ = -1;
}

bool QuotedPrintableDecoder::put(char c, std::string& out) {
  if (eq_ && hex1_ >= 0) {
    if (int lo = text::hexDigit(c); lo >= 0) {
      out += ws_;
      // For "=3D", hex1_ holds '3' and lo is 13: 3 * 16 + 13 = 61, which is "=".
      out.push_back(char(text::hexDigit(char(hex1_)) * 16 + lo));
      reset();
      return true;
    }
    // Not an escape after all: the held text goes out literally, and c is then handled below as
    // fresh input.
    out += ws_;
    out.push_back('=');
    out.push_back(char(hex1_));
    reset();
  }

  if (c == '\n') {
    if (eq_) {
      out += ws_;  // soft line break: the "=" and the line end vanish
    } else {
      // The CR waits in ws_ with the blanks, so " \r" before a line feed loses its space and keeps
      // its CR.
      if (!ws_.empty() && ws_.back() == '\r') out.push_back('\r');
      out.push_back('\n');
    }
    reset();
  } else if (c == ' ' || c == '\t' || c == '\r') {
    std::string& pending = eq_ ? wsAfterEq_ : ws_;
    pending.push_back(c);
    if (ws_.size() + wsAfterEq_.size() > kMaxPendingWhitespace) return false;
  } else {
    if (eq_) {
      if (wsAfterEq_.empty() && text::hexDigit(c) >= 0) {
        hex1_ = static_cast<unsigned char>(c);
        return true;
      }
      out += ws_;
      out.push_back('=');
      out += wsAfterEq_;
      reset();
    }
    out += ws_;
    ws_.clear();
    if (c == '=')
      eq_ = true;
    else
      out.push_back(c);
  }
  return true;
}

void QuotedPrintableDecoder::finish(std::string& out) {
  if (eq_ && hex1_ >= 0) {
    out += ws_;
    out.push_back('=');
    out.push_back(char(hex1_));
  } else if (eq_) {
    out += ws_;  // a final soft line break
  }
  // White space left pending ended the content: trailing, dropped.
  *this = QuotedPrintableDecoder();
}

}  // namespace http
