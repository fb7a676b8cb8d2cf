// The money tables' column rules that need no database: JSON lists written and read back, the
// cost text of usage records, and the ranges checked before a write.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/ports/repository_error.hpp"
#include "infra/repos/money_columns.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"

namespace kestro::infra {
namespace money_columns_test {
namespace {

using app::RepositoryError;

// The debug text of a backend error about data the database should not hold. Expected outcomes
// below are written with it so they compare as plain strings.
std::string inconsistent(std::string_view what) {
  return RepositoryError::backend("dato inconsistente en DB: " + std::string(what)).debug();
}

// Gives "ok" on success or the error's debug text otherwise. EXPECT_EQ on two strings then prints
// both sides of a mismatch readably.
template <typename T>
std::string outcome_of(const std::expected<T, RepositoryError>& r) {
  return r ? "ok" : r.error().debug();
}

// The writers keep the given order and keep duplicates. They also write 0, which the threshold
// reader below refuses. Quotes and newlines are escaped while "ñ" passes through as is, and the
// round trip returns the same vector.
TEST(MoneyColumns, ListsAreWrittenInTheGivenOrderAndEscaped) {
  EXPECT_EQ(thresholds_to_json(std::vector<std::uint8_t>{80, 50, 80, 0}), "[80,50,80,0]");
  EXPECT_EQ(thresholds_to_json(std::vector<std::uint8_t>{}), "[]");
  EXPECT_EQ(string_list_to_json(std::vector<std::string>{"b", "a \"q\"\n", "ñ"}),
            "[\"b\",\"a \\\"q\\\"\\n\",\"ñ\"]");
  const std::vector<std::string> items = {"b", "a \"q\"\n", "ñ"};
  auto back = parse_string_list_json(string_list_to_json(items));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
}

// The range check has two stages. 255 fits a byte but fails 1..100, while 256 and the huge number
// already fail the 0..255 check. -5, 50.5, 50.0, a string and null all count as "not an integer".
// A non-array and malformed JSON each get their own message.
TEST(MoneyColumns, ThresholdsReadBackOnlyAsIntegersFromOneToAHundred) {
  struct Case {
    std::string text;
    std::string outcome;
    std::vector<std::uint8_t> value;
  };
  const std::vector<Case> cases = {
      {"[50, 80, 50, 100, 1]", "ok", {50, 80, 50, 100, 1}},
      {"[]", "ok", {}},
      {"[0]", inconsistent("threshold fuera de 1..=100"), {}},
      {"[101]", inconsistent("threshold fuera de 1..=100"), {}},
      {"[255]", inconsistent("threshold fuera de 1..=100"), {}},
      {"[256]", inconsistent("threshold fuera de 0..=255"), {}},
      {"[100000000000000000000000]", inconsistent("threshold fuera de 0..=255"), {}},
      {"[-5]", inconsistent("threshold no es entero"), {}},
      {"[50.5]", inconsistent("threshold no es entero"), {}},
      {"[50.0]", inconsistent("threshold no es entero"), {}},
      {"[\"50\"]", inconsistent("threshold no es entero"), {}},
      {"[null]", inconsistent("threshold no es entero"), {}},
      {"{}", inconsistent("columna JSONB de thresholds no es array"), {}},
      {"50", inconsistent("columna JSONB de thresholds no es array"), {}},
      {"[50", inconsistent("columna JSONB de thresholds no es JSON válido"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_thresholds_json(c.text);
    EXPECT_EQ(outcome_of(r), c.outcome);
    // The value is compared only on success; failing cases carry an empty placeholder.
    if (r) {
      EXPECT_EQ(*r, c.value);
    }
  }
  // The string list reader separates a non-string item, a non-array value and malformed JSON.
  EXPECT_EQ(outcome_of(parse_string_list_json("[\"a\", 3]")),
            inconsistent("ítem de array JSONB no es string"));
  EXPECT_EQ(outcome_of(parse_string_list_json("\"a\"")),
            inconsistent("columna JSONB de strings no es array"));
  EXPECT_EQ(outcome_of(parse_string_list_json("[a]")),
            inconsistent("columna JSONB de strings no es JSON válido"));
}

// Six decimals are kept and the rest dropped: "1.2345678" gives 1'234'567, not 1'234'568.
// "18446744073709.551615" is exactly UINT64_MAX micros, and one micro more is out of range. The
// 20-digit whole number counts as invalid rather than out of range. A leading "+" is accepted,
// while a minus, a missing integer part, a sign after the point, trailing text or an empty string
// are all invalid.
TEST(MoneyColumns, UsageCostTextBecomesMicrosTruncatedNotRounded) {
  struct Case {
    std::string text;
    std::string outcome;
    std::uint64_t micros;
  };
  const std::vector<Case> cases = {
      {"0.000000", "ok", 0},
      {"12.5", "ok", 12'500'000},
      {"3", "ok", 3'000'000},
      {"+3.25", "ok", 3'250'000},
      {"1.2345678", "ok", 1'234'567},
      {"18446744073709.551615", "ok", UINT64_MAX},
      {"18446744073709.551616", inconsistent("usage_records.cost_usd fuera de rango"), 0},
      {"18446744073710", inconsistent("usage_records.cost_usd fuera de rango"), 0},
      {"99999999999999999999", inconsistent("usage_records.cost_usd inválido"), 0},
      {"-1.000000", inconsistent("usage_records.cost_usd inválido"), 0},
      {".5", inconsistent("usage_records.cost_usd inválido"), 0},
      {"1.+5", inconsistent("usage_records.cost_usd inválido"), 0},
      {"1.5x", inconsistent("usage_records.cost_usd inválido"), 0},
      {"", inconsistent("usage_records.cost_usd inválido"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_usage_cost_usd(c.text);
    EXPECT_EQ(outcome_of(r), c.outcome);
    if (r) {
      EXPECT_EQ(r->micros(), c.micros);
    }
  }
}

// A limit must be at least 1 micro and below 100'000'000'000'000 micros, and zero is refused.
// Thresholds must lie in 1..100. A name must be non-empty and at most 200 characters long.
TEST(MoneyColumns, RangesMatchWhatTheColumnsHold) {
  using domain::UsdAmount;
  EXPECT_FALSE(is_storable_limit(UsdAmount()));
  EXPECT_TRUE(is_storable_limit(UsdAmount::from_micros(1)));
  EXPECT_TRUE(is_storable_limit(UsdAmount::from_micros(99'999'999'999'999)));
  EXPECT_FALSE(is_storable_limit(UsdAmount::from_micros(100'000'000'000'000)));
  EXPECT_TRUE(are_storable_thresholds(std::vector<std::uint8_t>{1, 100}));
  EXPECT_FALSE(are_storable_thresholds(std::vector<std::uint8_t>{0}));
  EXPECT_FALSE(are_storable_thresholds(std::vector<std::uint8_t>{101}));
  EXPECT_FALSE(is_storable_name(""));
  EXPECT_TRUE(is_storable_name(std::string(200, 'a')));
  // 153 characters occupy 156 bytes here, which is still well under the limit.
  EXPECT_TRUE(is_storable_name(std::string(100, 'a') + std::string(50, 'x') + "ñññ"));
  // 200 two-byte characters fit; 201 do not, whatever their byte count.
  std::string two_byte;
  // 200 copies of "é" are 400 bytes, so the limit counts characters, not bytes.
  for (int i = 0; i < 200; ++i) two_byte += "é";
  EXPECT_TRUE(is_storable_name(two_byte));
  EXPECT_FALSE(is_storable_name(two_byte + "é"));
  // clamp_credits passes small values through unchanged and caps anything above INT64_MAX at
  // INT64_MAX.
  EXPECT_EQ(clamp_credits(1), 1);
  EXPECT_EQ(clamp_credits(UINT64_MAX), INT64_MAX);
  // out_of_range is a precondition failure, not a backend error, and its message is the column
  // name followed by "fuera de rango".
  EXPECT_EQ(out_of_range("budgets.name"),
            RepositoryError::precondition_failed("budgets.name fuera de rango"));
}

}  // namespace
}  // namespace money_columns_test
}  // namespace kestro::infra
