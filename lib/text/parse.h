// Small input helpers: trimming white space and strict integer parsing.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace text {

// Leading and trailing white space (space, \t \n \v \f \r, U+0085, U+00A0) removed.
std::string_view trimSpace(std::string_view s);

// A signed base-10 integer that fits in 64 bits: an optional "+" or "-",
// then digits only. nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace text
