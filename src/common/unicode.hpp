#pragma once

// Code points of UTF-8 text and the Unicode White_Space property, for the rules that count
// characters rather than bytes and trim every kind of blank, not only ASCII ones.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestro::common {

// The code point that starts at `text[pos]` and its length in bytes, or nullopt when the bytes
// there are not well-formed UTF-8.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};
std::optional<DecodedCodePoint> decode_code_point(std::string_view text, std::size_t pos);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without white space at either end. Bytes that are not well-formed UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// The number of code points; each ill-formed byte counts as one.
std::size_t count_code_points(std::string_view text);

}  // namespace kestro::common
