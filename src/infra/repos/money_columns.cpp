/*
 * Converts the money tables' JSON list columns between text and vectors, reads NUMERIC amounts
 * that SQL sends back as text, and checks values against column limits. Writers serialise with
 * thresholds_to_json and string_list_to_json. Readers go through get_column and then the
 * Boost.JSON parsers, which turn any shape they refuse into an inconsistent-row error. The
 * storable checks judge a value against its column's range without touching the database.
 */
#include "infra/repos/money_columns.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.hpp"
#include "infra/repos/db_error.hpp"

namespace kestro::infra {

// No validation here: {50, 150} is written as [50,150]; are_storable_thresholds is a separate
// check.
std::string thresholds_to_json(std::span<const std::uint8_t> thresholds) {
  std::string out = "[";
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    if (i > 0) out += ',';
    common::append_json_uint(out, thresholds[i]);
  }
  out += ']';
  return out;
}

std::string string_list_to_json(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    common::append_json_string(out, items[i]);
  }
  out += ']';
  return out;
}

namespace money_columns_local {
namespace {

// A parse error gives nullopt; each caller turns that into its own "no es JSON válido" refusal.
std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

// One element of a thresholds array, or the sentence that refuses it.
std::expected<std::uint8_t, std::string_view> threshold_of(const boost::json::value& v) {
  constexpr std::string_view kNotInteger = "threshold no es entero";
  constexpr std::string_view kOutsideByte = "threshold fuera de 0..=255";
  std::uint64_t n = 0;
  // Boost.JSON keeps integers that fit int64 as int64 and larger ones up to 2^64 - 1 as uint64, so
  // both tags can hold a threshold.
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() < 0) return std::unexpected(kNotInteger);
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_double()) {
    // The parser falls back to a double only for integers beyond 64 bits; smaller doubles were
    // written with a fraction or an exponent.
    const double d = v.get_double();
    // 100000000000000000000, above 2^64 and whole, gets the out-of-byte-range text; 50.5 and 1e2
    // get the not-integer text.
    if (d >= 18446744073709551616.0 && std::floor(d) == d) return std::unexpected(kOutsideByte);
    return std::unexpected(kNotInteger);
  } else {
    return std::unexpected(kNotInteger);
  }
  // Two range checks in order: 300 fails as outside 0..=255, while 0 or 101 fail as outside
  // 1..=100.
  if (n > 255) return std::unexpected(kOutsideByte);
  if (n < 1 || n > 100) return std::unexpected(std::string_view("threshold fuera de 1..=100"));
  return static_cast<std::uint8_t>(n);
}

}  // namespace
}  // namespace money_columns_local

// Order and repeats are kept: "[80,50,80]" gives {80, 50, 80} and "[]" gives an empty vector. The
// first refused element stops the parse.
RowResult<std::vector<std::uint8_t>> parse_thresholds_json(std::string_view text) {
  auto value = money_columns_local::parse_json(text);
  if (!value) return std::unexpected(inconsistent_row_error("columna JSONB de thresholds no es JSON válido"));
  if (!value->is_array()) {
    return std::unexpected(inconsistent_row_error("columna JSONB de thresholds no es array"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(value->get_array().size());
  for (const auto& item : value->get_array()) {
    auto t = money_columns_local::threshold_of(item);
    if (!t) return std::unexpected(inconsistent_row_error(t.error()));
    out.push_back(*t);
  }
  return out;
}

// Only string items are accepted: ["email", 1] fails as a whole instead of skipping the number.
RowResult<std::vector<std::string>> parse_string_list_json(std::string_view text) {
  auto value = money_columns_local::parse_json(text);
  if (!value) return std::unexpected(inconsistent_row_error("columna JSONB de strings no es JSON válido"));
  if (!value->is_array()) {
    return std::unexpected(inconsistent_row_error("columna JSONB de strings no es array"));
  }
  std::vector<std::string> out;
  out.reserve(value->get_array().size());
  for (const auto& item : value->get_array()) {
    if (!item.is_string()) {
      return std::unexpected(inconsistent_row_error("ítem de array JSONB no es string"));
    }
    out.emplace_back(item.get_string());
  }
  return out;
}

RowResult<std::vector<std::uint8_t>> read_thresholds(const pg::Row& row, std::string_view column) {
  auto text = get_column<std::string>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_thresholds_json(*text);
}

RowResult<std::vector<std::string>> read_string_list(const pg::Row& row, std::string_view column) {
  auto text = get_column<std::string>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_string_list_json(*text);
}

// A read failure keeps its mapped column error; only text that parse_usd_amount refuses is
// reported with the caller's rejection label.
RowResult<domain::UsdAmount> read_usd_amount(const pg::Row& row, std::string_view column,
                                             std::string_view rejection) {
  auto text = get_column<std::string>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto amount = domain::parse_usd_amount(*text);
  if (!amount) return std::unexpected(inconsistent_row_error(rejection));
  return *amount;
}

app::RepositoryError out_of_range(std::string_view column) {
  return app::RepositoryError::precondition_failed(std::string(column) + " fuera de rango");
}

bool is_storable_limit(domain::UsdAmount limit) {
  // Zero is refused, and so is anything above kMaxColumnMicros; 99,999,999.999999 dollars is the
  // largest amount that passes.
  return !limit.is_zero() && limit.micros() <= kMaxColumnMicros;
}

bool are_storable_thresholds(std::span<const std::uint8_t> thresholds) {
  for (const auto t : thresholds) {
    if (t < 1 || t > 100) return false;
  }
  return true;
}

bool is_storable_name(std::string_view name) {
  std::size_t chars = 0;
  for (const char c : name) {
    // Counts UTF-8 lead bytes: "ñ" is two bytes but counts once, so 200 such letters (400 bytes)
    // still pass.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;  // not a continuation byte
  }
  return chars >= 1 && chars <= 200;
}

// Credits of 2^64 - 1 are written as 2^63 - 1 (9223372036854775807); anything up to that limit is
// cast unchanged.
std::int64_t clamp_credits(std::uint64_t credits) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(credits > kMax ? kMax : credits);
}

}  // namespace kestro::infra
