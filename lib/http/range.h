// The Range request header ("bytes=0-9,20-,-5") against a file size.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  int64_t start;
  int64_t length;
  // "bytes first-last/size"
  std::string contentRange(int64_t size) const;
};

enum class RangeStatus {
  ok,         // out holds the satisfiable ranges (none when the header is empty)
  invalid,    // not "bytes=" or a malformed specification
  noOverlap,  // every specification starts at or beyond the end
  tooMany,    // more than kMaxRanges satisfiable ranges; out is empty
};

// The most ranges one answer serves. Each costs a part head in a multipart
// answer, so a header of many tiny ranges would make an answer many times
// the file's size; one that asks for more is answered with the whole file.
constexpr size_t kMaxRanges = 100;

// Specifications are comma-separated, blanks around each allowed, empty ones
// skipped; each is first-last, first- or -n. A start beyond the end drops
// the specification; an end beyond it is cut; -n takes the last n bytes.
// The whole header is checked even when it holds too many ranges (a
// malformed specification anywhere is invalid), but at most kMaxRanges are
// kept.
RangeStatus parseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out);

}  // namespace http
