// Small input and output helpers for text: trimming Unicode white space,
// strict integer parsing, integer printing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Leading and trailing white space (space, \t \n \v \f \r, U+0085, U+00A0,
// and the other characters with the Unicode White_Space property) removed.
std::string_view trimSpace(std::string_view s);

// A signed base-10 integer that fits in 64 bits: an optional "+" or "-",
// then digits only. nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view s);

// Appends v in base 10 ("-" for negatives, no leading zeros).
void appendInt(std::string& out, int64_t v);

}  // namespace text
