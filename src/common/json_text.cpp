/*
 * Appends JSON text pieces to the end of a string. String output copies runs of plain bytes with a
 * single append, scanning eight bytes at a time. Each quote, backslash or control byte is written
 * as an escape. Numbers come from std::to_chars with no format given, which yields the shortest
 * form that reads back exactly; non-finite floating values become null.
 */
#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/byte_blocks.hpp"

namespace kestro::common {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // First byte of the pending run that has not yet been copied to `out`.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes at a time while none needs escaping.
    if (text.size() - i >= 8) {
      const std::uint64_t word = byte_blocks::load(text.data() + i);
      if ((byte_blocks::any_below(word, 0x20) | byte_blocks::any_equal(word, '"') |
           byte_blocks::any_equal(word, '\\')) == 0) {
        // Skipped bytes stay in the pending run and are copied later in one piece.
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    ++i;
    // Plain bytes, including UTF-8 bytes at 0x80 and above, stay in the run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `i` has already passed the escaped byte, so the run ends at i - 1.
    out.append(text.data() + run_start, i - 1 - run_start);
    run_start = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_int(std::string& out, std::int64_t value) {
  // An int64 needs at most 20 characters with its sign, so the error result is not checked.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The longest shortest-form double, such as -2.2250738585072014e-308, is 24 characters.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_json_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  // The float overload yields 0.1f as "0.1"; widening it to double first would print more digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace kestro::common
