/*
 * Turns a UsdAmount into decimal text with exactly six fraction digits and reads that text back.
 * to_string splits the micros into whole dollars and a remainder and zero-pads the remainder.
 * parse_usd_amount checks the integer part and up to six fraction digits, scales the fraction to
 * micros and refuses sums that would pass 64 bits.
 */
#include "domain/money.hpp"

#include <charconv>
#include <ostream>

namespace kestro::domain {
namespace money_local {
namespace {

constexpr std::uint64_t kMicrosPerDollar = 1'000'000;
constexpr std::size_t kDecimals = 6;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace
}  // namespace money_local

std::string UsdAmount::to_string() const {
  // Example: 1,500,000 micros gives "1" and "500000"; 5 micros gives "0" and "5", which the
  // padding below turns into "0.000005".
  std::string out = std::to_string(micros_ / money_local::kMicrosPerDollar);
  const std::string frac = std::to_string(micros_ % money_local::kMicrosPerDollar);
  out.push_back('.');
  out.append(money_local::kDecimals - frac.size(), '0');
  out.append(frac);
  return out;
}

std::ostream& operator<<(std::ostream& out, UsdAmount amount) { return out << amount.to_string(); }

std::optional<UsdAmount> parse_usd_amount(std::string_view text) {
  const std::size_t point = text.find('.');
  std::string_view integer = text.substr(0, point);
  // Without a "." the fraction is empty, so "12" reads as 12.000000; "12." reads the same.
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);

  if (integer.starts_with('+')) integer.remove_prefix(1);
  // Digits only: no second sign, no "-", no blanks.
  if (integer.empty()) return std::nullopt;
  for (char c : integer) {
    if (!money_local::is_digit(c)) return std::nullopt;
  }
  std::uint64_t dollars = 0;
  const auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), dollars);
  // from_chars also fails here when the digits exceed 64 bits.
  if (ec != std::errc{} || end != integer.data() + integer.size()) return std::nullopt;

  std::uint64_t micros = 0;
  const std::string_view taken = fraction.substr(0, money_local::kDecimals);
  for (char c : taken) {
    if (!money_local::is_digit(c)) return std::nullopt;
    micros = micros * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Pads short fractions: "1.5" takes "5", so micros is 5 and then 500000.
  for (std::size_t i = taken.size(); i < money_local::kDecimals; ++i) micros *= 10;

  // Floor division keeps the bound exact: dollars * 1,000,000 + micros fits exactly when dollars
  // is at most (UINT64_MAX - micros) / 1,000,000.
  if (dollars > (UINT64_MAX - micros) / money_local::kMicrosPerDollar) return std::nullopt;
  return UsdAmount::from_micros(dollars * money_local::kMicrosPerDollar + micros);
}

}  // namespace kestro::domain
