/*
 * Checks parse_usd_amount and UsdAmount, which hold dollar amounts as an unsigned 64-bit count of
 * micro-dollars. A parameterised table pins which texts the parser accepts and the micros each
 * yields. The other tests pin the fixed six-decimal written form, that it reads back through the
 * parser, and how the arithmetic behaves at overflow and below zero.
 */
#include "domain/money.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestro::domain {
namespace money_test {
namespace {

// A parse row: its name, the input text, and the expected micro-dollar count, or nullopt where the
// text must be refused.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<std::uint64_t> micros;  // nullopt: refused
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name << " \"" << c.text << '"'; }

// Accepted texts have an optional leading '+', integer digits, and optionally a point and
// decimals. Only the first six decimals are read, and later characters, even letters, are skipped.
// So "1.0000019" truncates to 1,000,001 instead of rounding. Within those six positions, a
// non-digit, blank or second point refuses the text. The top value is UINT64_MAX micros,
// 18446744073709.551615 dollars. 20000000000000 dollars is 2 * 10^19 micros, which already exceeds
// it.
const std::vector<ParseCase> kParseCases = {
    {"Integer", "12", 12'000'000},
    {"IntegerWithTrailingPoint", "12.", 12'000'000},
    {"Half", "0.5", 500'000},
    {"SixDecimals", "1.500000", 1'500'000},
    {"OneMillionth", "0.000001", 1},
    {"SeventhDecimalDroppedNotRounded", "1.0000019", 1'000'001},
    {"CharactersAfterSixthIgnoredUnread", "1.123456xyz", 1'123'456},
    {"LeadingPlus", "+3.25", 3'250'000},
    {"LeadingZeros", "007.1", 7'100'000},
    {"Zero", "0", 0},
    {"LargestAmount", "18446744073709.551615", UINT64_MAX},
    {"Empty", "", std::nullopt},
    {"PointOnly", ".", std::nullopt},
    {"LeadingPoint", ".5", std::nullopt},
    {"LonePlus", "+", std::nullopt},
    {"LoneMinus", "-", std::nullopt},
    {"LeadingMinus", "-1.5", std::nullopt},
    {"DoublePlus", "++1", std::nullopt},
    {"PlusThenMinus", "+-1", std::nullopt},
    {"DecimalComma", "3,25", std::nullopt},
    {"Exponent", "1e3", std::nullopt},
    {"LeadingBlank", " 1.5", std::nullopt},
    {"TrailingBlankInInteger", "1 ", std::nullopt},
    {"NonDigitInFraction", "1.2x", std::nullopt},
    {"SecondPointInsideSixDigits", "1.2.3", std::nullopt},
    {"BlankInFraction", "1.5 ", std::nullopt},
    {"IntegerOverflowsAfterScaling", "20000000000000", std::nullopt},
    {"OneMillionthTooMany", "18446744073709.551616", std::nullopt},
    {"IntegerOverflowsSixtyFourBits", "18446744073709551616", std::nullopt},
};

class ParseUsdAmount : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUsdAmount, ReadsDecimalText) {
  const ParseCase& c = GetParam();
  const auto amount = parse_usd_amount(c.text);
  if (!c.micros) {
    // The streamed micros() is evaluated only when the expectation fails, which is exactly when
    // amount holds a value.
    EXPECT_EQ(amount, std::nullopt) << amount->micros();
  } else {
    ASSERT_TRUE(amount.has_value());
    EXPECT_EQ(amount->micros(), *c.micros);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ParseUsdAmount, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return info.param.name; });

// to_string always writes the integer part, a point and exactly six decimals, so zero is
// "0.000000". Each written form must parse back to the same amount.
TEST(UsdAmount, WritesIntegerPointAndSixDecimals) {
  struct Case {
    std::uint64_t micros;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, "0.000000"},
                                         {1, "0.000001"},
                                         {1'500'000, "1.500000"},
                                         {100'000'000, "100.000000"},
                                         {99'999'999, "99.999999"},
                                         {UINT64_MAX, "18446744073709.551615"}}) {
    SCOPED_TRACE(c.text);
    const auto amount = UsdAmount::from_micros(c.micros);
    EXPECT_EQ(amount.to_string(), c.text);
    EXPECT_EQ(parse_usd_amount(amount.to_string()), amount);  // the written form reads back
  }
}

// checked_add yields nullopt when the sum would pass UINT64_MAX micros. saturating_sub stops at
// zero, the value of a default-constructed UsdAmount, instead of wrapping.
TEST(UsdAmount, CheckedAddAndSaturatingSub) {
  const auto one = UsdAmount::from_micros(1);
  const auto max = UsdAmount::from_micros(UINT64_MAX);
  EXPECT_EQ(one.checked_add(one), UsdAmount::from_micros(2));
  EXPECT_EQ(max.checked_add(UsdAmount()), max);
  EXPECT_EQ(max.checked_add(one), std::nullopt);
  EXPECT_EQ(UsdAmount::from_micros(5).saturating_sub(UsdAmount::from_micros(3)),
            UsdAmount::from_micros(2));
  EXPECT_EQ(one.saturating_sub(max), UsdAmount());
}

}  // namespace
}  // namespace money_test
}  // namespace kestro::domain
