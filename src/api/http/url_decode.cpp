/*
 * Decodes percent escapes byte by byte into a new string. The result can hold any byte, including
 * NUL and bytes that are not UTF-8.
 */
#include "api/http/url_decode.hpp"

namespace kestro::api {

namespace url_decode_local {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace
}  // namespace url_decode_local

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both hex digits must lie inside the text: for a trailing "%4", the '%' is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = url_decode_local::hex_value(text[i + 1]);
      const int lo = url_decode_local::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace kestro::api
