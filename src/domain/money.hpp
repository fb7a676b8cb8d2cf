#pragma once

// US-dollar amounts as whole millionths of a dollar, and their decimal text form (the form the
// NUMERIC(14,6) columns and the API's amount strings use).

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::domain {

class UsdAmount {
 public:
  constexpr UsdAmount() = default;
  static constexpr UsdAmount from_micros(std::uint64_t micros) { return UsdAmount(micros); }

  // Millionths of a dollar.
  constexpr std::uint64_t micros() const { return micros_; }
  constexpr bool is_zero() const { return micros_ == 0; }

  // The integer part, ".", and exactly six decimals: 1.500000, 0.000000.
  std::string to_string() const;

  // nullopt when the sum does not fit in 64 bits.
  constexpr std::optional<UsdAmount> checked_add(UsdAmount other) const {
    if (micros_ > UINT64_MAX - other.micros_) return std::nullopt;
    return UsdAmount(micros_ + other.micros_);
  }
  // Floored at zero.
  constexpr UsdAmount saturating_sub(UsdAmount other) const {
    return UsdAmount(micros_ > other.micros_ ? micros_ - other.micros_ : 0);
  }

  friend constexpr auto operator<=>(UsdAmount, UsdAmount) = default;
  friend std::ostream& operator<<(std::ostream& out, UsdAmount amount);

 private:
  constexpr explicit UsdAmount(std::uint64_t micros) : micros_(micros) {}

  std::uint64_t micros_ = 0;
};

// Decimal text to an amount: an unsigned integer part (an optional leading "+"), then optionally
// "." and a fraction of which only the first six characters are read (each must be a digit;
// further characters are ignored, not rounded). nullopt for anything else or on overflow.
std::optional<UsdAmount> parse_usd_amount(std::string_view text);

}  // namespace kestro::domain
