/*
 * Turns raw query strings into decoded pairs and typed values for decode_query. split_query cuts
 * at "&" and at the first "=", then form-decodes each side through percent_decode and replaces
 * bytes that are not UTF-8. The parse_query_* functions convert one value each and report a
 * failure with one of the fixed explanation texts below. query_rejection_response wraps such an
 * explanation into the plain-text 400.
 */
#include "api/http/query.hpp"

#include <charconv>
#include <limits>

#include "api/http/url_decode.hpp"
#include "api/http_errors.hpp"
#include "common/utf8.hpp"

namespace kestro::api {

namespace query_local {
namespace {

constexpr std::string_view kRejectionPrefix = "Failed to deserialize query string: ";
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Decimal digits with an optional sign; `allow_minus` for signed targets.
template <typename Int>
std::expected<Int, std::string> parse_integer(std::string_view value, bool allow_minus) {
  // An empty value, as in "limit=" or a bare "limit", fails here with its own text rather than as
  // an invalid digit.
  if (value.empty()) return std::unexpected(std::string(kEmpty));
  bool negative = false;
  std::string_view digits = value;
  // One leading '+' is accepted for any target and '-' only when signed. For a u32, "-5" keeps its
  // '-' and fails the digit check, and a lone sign fails the empty check that follows.
  if (digits.front() == '+' || (allow_minus && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string(kInvalidDigit));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
  }
  // from_chars takes the minus sign but not the plus sign.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  Int parsed{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Overflow is reported by direction: "4294967296" for a u32 gives the too-large text, and
  // "-9223372036854775809" for an i64 gives the too-small one.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(negative ? kTooSmall : kTooLarge));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string(kInvalidDigit));
  }
  return parsed;
}

// Form decoding yields text; bytes that are not UTF-8 become U+FFFD, as a form decoder does.
std::string decode_component(std::string_view raw) {
  std::string bytes = percent_decode(raw, true);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The sequence length comes from the lead byte: below 0x80 is one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four. Continuation bytes and other values give 0 and are replaced.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    // A sequence that is cut off by the end or fails the UTF-8 check costs only its first byte.
    // One U+FFFD is written and decoding resumes at the next byte, so 0xC3 followed by 'a' yields
    // U+FFFD then "a".
    if (len > 0 && i + len <= bytes.size() &&
        common::is_valid_utf8(std::string_view(bytes).substr(i, len))) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace
}  // namespace query_local

HttpResponse query_rejection_response(const QueryRejection& rejection) {
  return HttpResponse::with_body(
      400, kPlainTextContentType,
      std::string(query_local::kRejectionPrefix) + rejection.explanation);
}

namespace detail {

std::vector<std::pair<std::string, std::string>> split_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // "<=" lets the piece after the last '&' be read. An empty query or a trailing "&" yields empty
  // pieces that are skipped, so "a=1&&b" gives ("a","1") and ("b","").
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c". Name and value are decoded
    // separately, so an encoded "%3D" stays inside its own side.
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    pairs.emplace_back(query_local::decode_component(name), query_local::decode_component(value));
  }
  return pairs;
}

std::expected<std::uint32_t, std::string> parse_query_u32(std::string_view value) {
  return query_local::parse_integer<std::uint32_t>(value, false);
}

std::expected<std::int64_t, std::string> parse_query_i64(std::string_view value) {
  return query_local::parse_integer<std::int64_t>(value, true);
}

std::expected<bool, std::string> parse_query_bool(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace detail

}  // namespace kestro::api
