// The text of a summed NUMERIC cost column read as micro-dollars.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "infra/repos/pg_usage_record_repo.hpp"

namespace kestro::infra {
namespace usage_sums_test {
namespace {

// The saturation ceiling: 18446744073709.551615 dollars is exactly this many micro-dollars, so one
// millionth more, or a longer integer part such as 18446744073710, must clamp to it rather than
// wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct SumCase {
  std::string name;
  std::string text;
  std::optional<std::uint64_t> micros;  // nullopt: refused as inconsistent
};

// Rows with no expected value must give an error, not a clamped or zero result, so exponents,
// signs and empty text never read as a cost.
TEST(ParseSummedCostUsd, SaturatesBeyondSixtyFourBitsAndRefusesOtherText) {
  const std::vector<SumCase> cases = {
      {"Zero", "0", 0},
      {"SixDecimals", "12.345678", 12'345'678},
      {"LargestThatFits", "18446744073709.551615", kMax},
      {"OneMillionthBeyond", "18446744073709.551616", kMax},
      {"FarBeyond", "99999999999999999999999.000001", kMax},
      {"BeyondWithoutFraction", "18446744073710", kMax},
      {"NotANumber", "abc", std::nullopt},
      {"Exponent", "1e30", std::nullopt},
      {"Negative", "-1.5", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_summed_cost_usd(c.text);
    if (!c.micros) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    // ASSERT ends this row before parsed-> is dereferenced on an error, and prints the error's
    // debug text.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(parsed->micros(), *c.micros);
  }
}

}  // namespace
}  // namespace usage_sums_test
}  // namespace kestro::infra
