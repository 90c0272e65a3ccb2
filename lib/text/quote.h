// Text quoted for a log line or a message: printable characters as they are,
// everything else as a backslash escape.
#pragma once
#include <string>
#include <string_view>

namespace text {

// Double-quoted text with backslash escapes: \" and \\; \a \b \f \n \r \t \v;
// \xNN for other bytes below 0x20, for 0x7F and for each byte that is not
// part of valid UTF-8; \uNNNN or \UNNNNNNNN for other non-printable
// characters. Printable characters (letters, marks, numbers, punctuation,
// symbols, ASCII space) stay as UTF-8. Hex digits are lowercase.
std::string quote(std::string_view s);
void appendQuote(std::string& out, std::string_view s);

// Whether a code point counts as printable for quote().
bool isPrintable(char32_t cp);

}  // namespace text
