// Content types for files: a small fixed table keyed by file-name extension,
// and a content sniffer that recognises a file from its first bytes after the
// WHATWG MIME Sniffing Standard.
#pragma once
#include <string>
#include <string_view>

namespace mime {

// The content type for a file name's extension: the part from the last "." of
// the last "/"-separated element, compared without regard to ASCII case
// ("x/Photo.PNG" gives "image/png"). Returns "" when the name has no extension
// or the table has no entry for it. Only the built-in table is consulted.
std::string_view typeByExtension(std::string_view fileName);

// The content type that the first bytes of a file indicate (callers pass at
// most 512). Follows the standard's rules for a resource without a supplied
// type, with scriptable types (HTML, XML, PDF) sniffed; font signatures and a
// few others (audio/basic, application/wasm) are recognised as well. Plain
// text without binary bytes, including empty input, gives
// "text/plain; charset=utf-8"; anything unrecognised gives
// "application/octet-stream".
std::string sniff(std::string_view data);

}  // namespace mime
