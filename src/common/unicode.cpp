/*
 * Decodes UTF-8 one code point at a time with full well-formedness checks, and builds white-space
 * trimming and code point counting on that decoder. Both callers step over an ill-formed byte one
 * at a time and treat it as ordinary, non-blank text.
 */
#include "common/unicode.hpp"

namespace kestro::common {

std::optional<DecodedCodePoint> decode_code_point(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return DecodedCodePoint{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above would go past
  // U+10FFFF, so all of them fall through to nullopt.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // `min` is the smallest value that needs this length; E0 80 80 decodes to 0, which is below
    // 0x800 and is refused.
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is ill-formed.
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // E2 82 AC gives 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return DecodedCodePoint{cp, length};
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_code_point(text, begin);
    // Leading trimming stops at the first non-blank or ill-formed byte.
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  // Walk forward once more to find the end of the last non-blank code point; decoding
  // backwards would need its own validation.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    auto d = decode_code_point(text, pos);
    const std::size_t length = d ? d->length : 1;
    // `end` moves past every non-blank, so only the blanks after the last one are dropped.
    if (!d || !is_white_space(d->code_point)) end = pos + length;
    pos += length;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    auto d = decode_code_point(text, pos);
    // "a\xFFb" counts 3: the bad byte advances by one and counts as one.
    pos += d ? d->length : 1;
  }
  return count;
}

}  // namespace kestro::common
