// The home-made checks of the key and catalog routes that the route tables reach only in part:
// `cidr` text, the offset-keeping timestamp, and the stored form of prices.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/json/offset_time.hpp"
#include "api/routes/admin_catalog/catalog_rules.hpp"
#include "api/routes/admin_keys/api_key_routes.hpp"

namespace kestro::api {
namespace catalog_rules_test {
namespace {

TEST(IsCidrText, AcceptsWhatTheCidrColumnTakes) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", true},        {"10.0.0.1", true},          {"0.0.0.0/0", true},
      {"10.0.0.1/32", true},       {"2001:db8::/32", true},     {"::1", true},
      {"::/0", true},              {"10.0.0.1/8", false},       {"10.0.0.0/33", false},
      {"2001:db8::1/32", false},   {"10.0.0.0/", false},        {"10.0.0/8", false},
      {"", false},                 {"example.com", false},      {" 10.0.0.0/8", false},
      {"10.0.0.0/8 ", false},      {"10.0.0.0/-1", false},      {"fe80::1%eth0", false},
  };
  // The streamed text names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(is_cidr_text(c.text), c.ok) << c.text;
}

TEST(OffsetTime, KeepsTheOffsetItWasWrittenWith) {
  struct Case {
    std::string text;
    // nullopt means the text must be refused; otherwise it is the text the parsed value must be
    // written back as.
    std::optional<std::string> written;  // nullopt: refused
    std::int32_t offset = 0;
  };
  // Writing drops trailing zeros in the fraction (.250 becomes .25), uppercases t and z, and
  // writes +00:00 as Z. Offsets are stored in seconds: -03:30 is -(3×3600 + 30×60) = -12600. A
  // missing offset, a space separator and a day that does not exist are refused.
  const std::vector<Case> cases = {
      {"2027-03-01T10:00:00+02:00", "2027-03-01T10:00:00+02:00", 7200},
      {"2027-03-01T10:00:00.250-03:30", "2027-03-01T10:00:00.25-03:30", -12600},
      {"2027-03-01T10:00:00Z", "2027-03-01T10:00:00Z", 0},
      {"2027-03-01t10:00:00z", "2027-03-01T10:00:00Z", 0},
      {"2027-03-01T10:00:00+00:00", "2027-03-01T10:00:00Z", 0},
      {"2027-03-01T10:00:00", std::nullopt},
      {"2027-03-01 10:00:00Z", std::nullopt},
      {"2027-02-30T10:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = json::parse_offset_time(c.text);
    // Parsing must succeed exactly when the case expects written text.
    ASSERT_EQ(parsed.has_value(), c.written.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->offset_seconds, c.offset);
    std::string out;
    // Writing returns a truth value, which must be true for every accepted case.
    ASSERT_TRUE(json::append_offset_time(out, *parsed));
    EXPECT_EQ(out, *c.written);
  }
  // The instant is the same whatever the offset.
  EXPECT_EQ(json::parse_offset_time("2027-03-01T10:00:00+02:00")->at,
            json::parse_offset_time("2027-03-01T08:00:00Z")->at);
}

TEST(ValidateModelPricing, WritesFloatingPointNumbersOnly) {
  struct Case {
    double input;
    double output;
    std::string expected;  // the metadata text, or the refused member
  };
  const std::string in = "pricing.input_usd_per_million_tokens";
  const std::string out = "pricing.output_usd_per_million_tokens";
  // Whole numbers are written with ".0" (3 becomes 3.0). Negative, infinite and NaN prices are
  // refused, and input is checked before output, so when both are bad the input member is named.
  const std::vector<Case> cases = {
      {3, 15,
       R"({"pricing":{"input_usd_per_million_tokens":3.0,"output_usd_per_million_tokens":15.0}})"},
      {0.25, 0.5,
       R"({"pricing":{"input_usd_per_million_tokens":0.25,"output_usd_per_million_tokens":0.5}})"},
      {-0.01, -1, in},
      {1, -1, out},
      {std::numeric_limits<double>::infinity(), 1, in},
      {1, std::numeric_limits<double>::quiet_NaN(), out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto r = validate_model_pricing(ModelPricingDto{c.input, c.output});
    // A leading "{" marks a case that expects metadata text; any other expected value is the
    // refused member.
    if (c.expected.starts_with("{")) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value(), c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().param, c.expected);
    }
  }
  // No pricing is not an error; it yields no metadata.
  EXPECT_EQ(validate_model_pricing(std::nullopt).value(), std::nullopt);
}

TEST(NormalizeMaxTier, TrimsAndMatchesExactly) {
  EXPECT_EQ(normalize_max_tier(std::nullopt).value(), std::nullopt);
  // Text that is blank after trimming, tabs included, counts as no tier.
  EXPECT_EQ(normalize_max_tier(" \t").value(), std::nullopt);
  EXPECT_EQ(normalize_max_tier("\u3000deep ").value(), "deep");
  // Matching is case-sensitive, so "Deep" is refused, and any name outside the known tiers is
  // refused as well.
  EXPECT_FALSE(normalize_max_tier("Deep"));
  EXPECT_FALSE(normalize_max_tier("premium"));
}

}  // namespace
}  // namespace catalog_rules_test
}  // namespace kestro::api
