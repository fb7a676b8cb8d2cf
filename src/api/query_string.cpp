/*
 * Splits the query off a request target and turns form-encoded text into typed values for
 * decode_query in the header. form_decode undoes "+" and %XX escapes and then requires UTF-8. The
 * parse_value overloads convert one decoded value into text, an unsigned 32-bit integer, a signed
 * 64-bit integer or a bool, and return an explanation instead of throwing. The integer overloads
 * strip their sign and share parse_digits. rejection turns an explanation into the plain-text 400.
 */
#include "api/query_string.hpp"

#include <charconv>
#include <limits>

#include "common/utf8.hpp"

namespace kestro::api {

std::string_view query_of(std::string_view target) {
  // Only the first "?" splits, so "/v1/x?a=1?b" yields "a=1?b".
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

namespace query_detail {

namespace query_string_local {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only, after any sign was taken off; the explanations are those of a standard integer
// parse, so a client sees why.
template <typename I>
std::optional<std::string> parse_digits(std::string_view digits, bool negative, I& out) {
  if (digits.empty()) return "cannot parse integer from empty string";
  std::uint64_t magnitude = 0;
  // Every character is checked before from_chars runs, so from_chars never stops early on a sign,
  // space or letter; "12a" fails here instead of parsing as 12.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  // Worked case for int64_t: "9223372036854775808" with a minus gives magnitude 2^63 = kMax + 1
  // and is accepted; without the minus it exceeds kMax and is too large.
  if (negative) {
    // |min| of a signed type is max + 1.
    if (ec == std::errc::result_out_of_range || magnitude > kMax + 1) {
      return "number too small to fit in target type";
    }
    // Subtracting one before negating keeps the arithmetic inside int64_t: magnitude 2^63 becomes
    // -(2^63 - 1) - 1, the minimum, and 5 becomes -4 - 1 = -5.
    out = static_cast<I>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range || magnitude > kMax) {
    return "number too large to fit in target type";
  }
  out = static_cast<I>(magnitude);
  return std::nullopt;
}

}  // namespace
}  // namespace query_string_local

std::optional<std::string> form_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && query_string_local::hex_digit(raw[i + 1]) >= 0 &&
               query_string_local::hex_digit(raw[i + 2]) >= 0) {
      // Two hex digits give one byte, high digit first: "%C3" gives 12 * 16 + 3 = 195.
      out.push_back(static_cast<char>(query_string_local::hex_digit(raw[i + 1]) * 16 +
                                      query_string_local::hex_digit(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked on the decoded bytes, so a lone escape such as "%FF" makes the whole query
  // fail.
  if (!common::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> parse_value(std::string_view text, std::string& out) {
  // Every text parameter ends up in a statement or a stored row, and PostgreSQL text cannot
  // hold U+0000.
  if (text.find('\0') != std::string_view::npos) return "invalid character U+0000 in text";
  out.assign(text);
  return std::nullopt;
}

std::optional<std::string> parse_value(std::string_view text, std::uint32_t& out) {
  // A single "+" is dropped, but "-" is not accepted: "-1" reaches parse_digits and fails as an
  // invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return query_string_local::parse_digits(text, false, out);
}

std::optional<std::string> parse_value(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return query_string_local::parse_digits(text, negative, out);
}

std::optional<std::string> parse_value(std::string_view text, bool& out) {
  // The match is exact and case-sensitive, so "True", "1" and an empty value all fail.
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return "provided string was not `true` or `false`";
  }
  return std::nullopt;
}

PlainResponse rejection(std::string_view why) {
  std::string body = "Failed to deserialize query string: ";
  body += why;
  // The explanation is appended unchanged, so a repeated parameter gives "Failed to deserialize
  // query string: duplicate field `limit`" with the plain-text content type.
  return PlainResponse{400, std::string(kPlainTextContentType), std::move(body), {}};
}

}  // namespace query_detail

}  // namespace kestro::api
