/*
 * Checks a whole text for well-formed UTF-8 without producing code points. Blocks of eight bytes
 * with no high bit set are skipped at once. Every other sequence has its lead byte, continuation
 * bytes and decoded value checked.
 */
#include "common/utf8.hpp"

#include <cstdint>

#include "common/byte_blocks.hpp"

namespace kestro::common {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    if (end - p >= 8 && byte_blocks::any_high(byte_blocks::load(p)) == 0) {
      p += 8;
      continue;
    }
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // C0, C1, stray continuation bytes and F5 and above are never valid lead bytes.
      return false;
    }
    // Rejects a lead byte that has fewer than `extra` bytes after it.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Two-byte overlongs are already excluded by the 0xC2 lower bound on the lead byte.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace kestro::common
